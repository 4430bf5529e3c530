"""The _talvopy module: its attributes, the three classes, construction and properties."""

import pytest

import _talvopy
from conftest import MODEL_CLASSES, POSE_LENGTH, make_pose

# Attributes CPython gives every extension module.
STANDARD_MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

MEMBER_ORDER = [
    "__init__",
    "alpha", "beta", "gamma", "betaV", "V",
    "perplexity", "time_perplexity", "word_perplexity", "topic_perplexity",
    "cell_perplexity_topic", "cell_perplexity_word", "word_topic_perplexity",
    "get_topic_weights", "get_topic_model",
    "get_ml_topics_for_pose", "get_ml_topics_and_ppx_for_pose", "get_topics_and_ppx_for_pose",
    "get_topics_for_pose",
    "add_count", "relabel", "shuffle_topics", "add_observation", "forget",
    "update_gamma", "enable_auto_topics_size", "refine", "estimate",
    "computeMaxLikelihoodTopics", "addObservations", "set_topic_model",
    "g_sigma", "update_global_model",
    "K", "active_K",
]

READ_ONLY_PROPERTIES = ["alpha", "beta", "gamma", "betaV", "V", "K", "active_K"]

# Return type shown by each property getter.
PROPERTY_TYPES = {
    "alpha": "float", "beta": "float", "gamma": "float", "betaV": "float", "V": "int",
    "g_sigma": "float", "update_global_model": "bool", "K": "int", "active_K": "int",
}
# K and active_K are bound to member functions after the class exists, so pybind11 names the
# instance argument arg0; the data-member properties name it self.
GETTER_ARGUMENT = {"K": "arg0", "active_K": "arg0"}

PRIORS = dict(alpha=0.1, beta=0.01, gamma=0.0)


def new_model(model_class, V=100, K=10, **priors):
    return model_class(V, K, **{**PRIORS, **priors})


def public_names(namespace):
    return [name for name in namespace if not (name.startswith("__") and name.endswith("__"))]


def state(model):
    """Everything a host can read back from a fresh model's properties."""
    return (model.V, model.K, model.active_K, model.alpha, model.beta, model.gamma, model.betaV,
            model.g_sigma, model.update_global_model)


# --- Module ---

def test_module_holds_the_three_classes_and_parallel_refine_in_creation_order():
    assert public_names(vars(_talvopy)) == ["TALVO_t", "parallel_refine", "TALVO_txy", "TALVO_xy"]
    dunders = set(vars(_talvopy)) - set(public_names(vars(_talvopy)))
    assert dunders <= STANDARD_MODULE_DUNDERS
    assert _talvopy.__doc__ is None


def test_classes_are_module_local_without_docstring(model_class):
    assert model_class.__module__ == "_talvopy"
    assert model_class.__doc__ is None
    assert any(name.startswith("__pybind11_module_local_") for name in vars(model_class))


def test_members_are_registered_in_order(model_class):
    names = [n for n in vars(model_class) if n == "__init__" or not (n.startswith("__") and n.endswith("__"))]
    assert names == MEMBER_ORDER


# --- Construction ---

@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1000, 10, 0.1, 0.01, 0.0), {}),
        ((), dict(V=1000, K=10, alpha=0.1, beta=0.01, gamma=0.0)),
        ((), dict(gamma=0.0, beta=0.01, alpha=0.1, K=10, V=1000)),
        ((1000, 10), dict(gamma=0.0, alpha=0.1, beta=0.01)),
    ],
    ids=["positional", "keywords", "keywords-reversed", "mixed"],
)
def test_arguments_bind_by_position_or_by_name(model_class, args, kwargs):
    model = model_class(*args, **kwargs)
    reference = model_class(1000, 10, 0.1, 0.01, 0.0)
    assert state(model) == state(reference)
    assert (model.V, model.K) == (1000, 10)


def test_fresh_model_properties(model_class):
    model = model_class(1000, 10, 0.1, 0.5, 0.25)
    assert state(model) == (1000, 10, 10, pytest.approx(0.1), 0.5, 0.25, 500.0, 0.5, True)
    assert type(model.V) is int and type(model.K) is int and type(model.active_K) is int
    assert type(model.update_global_model) is bool
    assert model.get_topics_for_pose(make_pose(model_class, 0)) == []


def test_reals_are_stored_as_32_bit_floats(model_class):
    model = model_class(1000, 10, 0.1, 0.1, 0.1)
    assert model.alpha == model.beta == model.gamma == 0.10000000149011612
    assert model.betaV == 100.0
    model.g_sigma = 0.3
    assert model.g_sigma == 0.30000001192092896


def test_int_prior_reads_back_as_float(model_class):
    model = model_class(10, 2, 1, 2, 3)
    assert (model.alpha, model.beta, model.gamma, model.betaV) == (1.0, 2.0, 3.0, 20.0)
    assert all(type(value) is float for value in (model.alpha, model.beta, model.gamma, model.betaV))


def test_other_arguments_are_taken_unchecked(model_class):
    model = model_class(0, 2, -1.0, 0.0, -0.5)
    assert (model.V, model.alpha, model.beta, model.gamma, model.betaV) == (0, -1.0, 0.0, -0.5, 0.0)


@pytest.mark.parametrize("K", [2, 100])
def test_K_limits_are_accepted(model_class, K):
    model = new_model(model_class, V=10, K=K)
    assert model.K == model.active_K == K


@pytest.mark.parametrize(
    "K, message",
    [(0, "K must be at least 2"), (1, "K must be at least 2"), (101, "K is too large -- increase MAX_K")],
)
def test_K_out_of_range_is_refused(model_class, K, message):
    with pytest.raises(RuntimeError) as error:
        new_model(model_class, V=1000, K=K)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "V, K",
    [(-1, 10), (1000, -1), (1000, 10.0), (4294967296, 10), (1000, 4294967296), ("1000", 10)],
    ids=["negative-V", "negative-K", "float-K", "V-beyond-unsigned", "K-beyond-unsigned", "str-V"],
)
def test_unconvertible_sizes_are_type_errors(model_class, V, K):
    with pytest.raises(TypeError):
        model_class(V, K, 0.1, 0.01, 0.0)


def test_counts_too_large_for_a_vector_are_refused_before_the_K_check(model_class):
    # V * K fits in 64 bits but exceeds what a vector can hold; that is reported even though
    # K is also above the limit.
    with pytest.raises(ValueError) as error:
        model_class(4294967295, 4294967295, 0.1, 0.01, 0.0)
    assert str(error.value) == "cannot create std::vector larger than max_size()"
    assert new_model(model_class).K == 10


def _allocation_is_refused_up_front(n_bytes):
    """True when the kernel refuses an allocation of n_bytes instead of handing out pages."""
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            mode = int(f.read())
        with open("/proc/meminfo") as f:
            meminfo = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    except (OSError, ValueError, IndexError):
        return False
    if mode == 1:  # always overcommit: the allocation would succeed and be touched
        return False
    return n_bytes > 4 * (meminfo.get("MemTotal", 0) + meminfo.get("SwapTotal", 0))


def test_count_matrix_that_cannot_be_allocated_is_a_memory_error(model_class):
    V, K = 4294967295, 100  # about 1.7 TB of counts, below the vector size limit
    if not _allocation_is_refused_up_front(V * K * 4):
        pytest.skip("this machine could try to provide the memory")
    with pytest.raises(MemoryError):
        model_class(V, K, 0.1, 0.01, 0.0)
    assert new_model(model_class).K == 10


def test_second_init_keeps_the_model(model_class):
    model = new_model(model_class, V=20, K=5)
    assert model.__init__(30, 7, 1.0, 1.0, 1.0) is None
    assert (model.V, model.K, model.alpha) == (20, 5, pytest.approx(0.1))


# --- Properties ---

@pytest.mark.parametrize("name", READ_ONLY_PROPERTIES)
def test_read_only_properties_refuse_assignment(model_class, name):
    model = new_model(model_class)
    before = getattr(model, name)
    with pytest.raises(AttributeError):
        setattr(model, name, before)
    assert getattr(model, name) == before


def test_writable_properties_round_trip(model_class):
    model = new_model(model_class)
    model.update_global_model = False
    model.g_sigma = 2
    assert (model.update_global_model, model.g_sigma) == (False, 2.0)
    model.update_global_model = True
    assert model.update_global_model is True


def test_instances_have_no_attribute_dictionary(model_class):
    model = new_model(model_class)
    with pytest.raises(AttributeError):
        model.not_a_property = 1
    assert not hasattr(model, "__dict__")


# --- Classes ---

@pytest.mark.parametrize(
    "owner, other",
    [(a, b) for a in MODEL_CLASSES for b in MODEL_CLASSES if a is not b],
    ids=lambda cls: cls.__name__,
)
def test_classes_are_unrelated(owner, other):
    instance = new_model(other)
    assert not isinstance(instance, owner)
    assert not issubclass(other, owner)
    with pytest.raises(TypeError):
        owner.get_topic_weights(instance)
    with pytest.raises(TypeError):
        owner.add_observation(instance, [0] * POSE_LENGTH[owner], [1])
    assert instance.get_topic_weights() == [0] * 10


def test_each_class_derives_only_from_the_common_instance_base(model_class):
    (base,) = model_class.__bases__
    assert base.__name__ == "pybind11_object"
    assert all(cls.__bases__ == (base,) for cls in MODEL_CLASSES)


def test_subclasses_work_like_the_class(model_class):
    class Sub(model_class):
        def __init__(self, V):
            super().__init__(V, 3, 0.1, 0.01, 0.0)

    model = Sub(50)
    assert isinstance(model, model_class)
    pose = make_pose(model_class, 4)
    model.addObservations(pose, [7, 8], [2, 1], True)
    assert (model.V, model.K, model.get_topics_for_pose(pose)) == (50, 3, [2, 1])


def test_subclass_must_call_base_init(model_class):
    class Forgetful(model_class):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="must be called when overriding __init__"):
        Forgetful()


@pytest.mark.parametrize(
    "call",
    [
        lambda m, p: m.add_observation(pose=p, words=[1]),
        lambda m, p: m.add_observation(p, arg1=[1]),
        lambda m, p: m.get_topics_for_pose(arg0=p),
        lambda m, p: m.addObservations(p, [1], [0], arg3=True),
        lambda m, p: m.enable_auto_topics_size(enable=True),
        lambda m, p: m.perplexity(recompute=True),
    ],
    ids=["add_observation", "add_observation-arg1", "get_topics_for_pose", "addObservations",
         "enable_auto_topics_size", "perplexity"],
)
def test_methods_take_no_keyword_arguments(model_class, call):
    model = new_model(model_class, gamma=0.5)
    pose = make_pose(model_class, 3)
    with pytest.raises(TypeError):
        call(model, pose)
    assert model.get_topics_for_pose(pose) == []
    assert model.get_topic_weights() == [0] * 10
    assert model.active_K == 10


# --- Signature texts ---

def test_constructor_signature(model_class):
    name = model_class.__name__
    assert model_class.__init__.__doc__ == (
        f"__init__(self: _talvopy.{name}, V: int, K: int, alpha: float, beta: float, gamma: float) -> None\n"
    )


@pytest.mark.parametrize("prop", list(PROPERTY_TYPES))
def test_property_signatures(model_class, prop):
    name = model_class.__name__
    descriptor = vars(model_class)[prop]
    argument = GETTER_ARGUMENT.get(prop, "self")
    assert descriptor.fget.__doc__ == f"({argument}: _talvopy.{name}) -> {PROPERTY_TYPES[prop]}\n"
    if prop in ("g_sigma", "update_global_model"):
        assert descriptor.fset.__doc__ == f"(self: _talvopy.{name}, arg0: {PROPERTY_TYPES[prop]}) -> None\n"
    else:
        assert descriptor.fset is None


def test_pose_text_shows_the_pose_length(model_class):
    name = model_class.__name__
    n = POSE_LENGTH[model_class]
    assert model_class.get_topics_for_pose.__doc__ == (
        f"get_topics_for_pose(self: _talvopy.{name}, arg0: Annotated[List[int], FixedSize({n})]) -> List[int]\n"
    )
