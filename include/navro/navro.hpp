// The whole library: include this header to use the model from C++. It brings in every public
// header; the sampler's and the workers' internals come with the headers that use them.
#pragma once

#include "activity_manager.hpp"
#include "atomic_matrix.hpp"
#include "cell.hpp"
#include "count_delta.hpp"
#include "dirichlet.hpp"
#include "engine.hpp"
#include "engine_io.hpp"
#include "ghost_cells.hpp"
#include "limits.hpp"
#include "model_options.hpp"
#include "pose.hpp"
#include "random.hpp"
#include "schedule.hpp"
#include "spatiotemporal_topic_model.hpp"
#include "talvo.hpp"
#include "topic_model.hpp"
#include "version.hpp"
#include "workers/parallel_refine.hpp"
#include "workers/refine_cells.hpp"
#include "workers/worker_threads.hpp"
