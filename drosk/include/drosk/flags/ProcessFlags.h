// The process flags of the core library: settings a program fixes at start-up
// (gflags::ParseCommandLineFlags over its command line, or
// gflags::SetCommandLineOption before the first use of the part that reads
// them) and reads back through gflags or the FLAGS_ variables below. They are
// plain variables: set them before the threads that read them start.
//
// Each flag is read in one place:
//   observer_manager_pool_size  when the observer manager starts its pool
//                               (below 1: logged and set to 1);
//   drosk_hazard_use_executor   when the default hazard-pointer domain
//                               hands reclamation to its executor;
//   drosk_brisk_{compressor,decompressor}_pool_stripes_cpu_multiplier
//                               when a Brisk context pool grows its
//                               stripes (0: the pools keep 8 stripes).
//
// Other libraries built on this one (the RPC runtime) define their own
// process flags with the same library; this header is all they need.
#pragma once

#include <gflags/gflags.h>

DECLARE_int32(observer_manager_pool_size);
DECLARE_bool(drosk_hazard_use_executor);
DECLARE_double(drosk_brisk_compressor_pool_stripes_cpu_multiplier);
DECLARE_double(drosk_brisk_decompressor_pool_stripes_cpu_multiplier);
