// The whole library: include this header to use the model from C++.
#pragma once

#include "activity_manager.hpp"
#include "atomic_matrix.hpp"
#include "cell.hpp"
#include "count_delta.hpp"
#include "dirichlet.hpp"
#include "ghost_cells.hpp"
#include "parallel_refine.hpp"
#include "pose.hpp"
#include "random.hpp"
#include "sampling_kernel.hpp"
#include "sampling_kernel_avx2.hpp"
#include "schedule.hpp"
#include "spatiotemporal_topic_model.hpp"
#include "sweep_dispatch.hpp"
#include "talvo.hpp"
#include "topic_model.hpp"
