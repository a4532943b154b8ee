// The process flags of the core library: settings a program fixes at start-up
// (gflags::ParseCommandLineFlags over its command line, or
// gflags::SetCommandLineOption before the first use of the part that reads
// them) and reads back through gflags or the accessors named below. They are
// plain variables: set them before the threads that read them start.
//
// Each flag is registered by the source that reads it, so a program's help
// per file (--helpon) lists it under that source:
//   observer_manager_pool_size  here; read when the observer manager starts
//                               its pool (below 1: logged and set to 1);
//   drosk_hazard_use_executor   by the hazard pointers' source
//                               (synchronization/HazardPointers), read when
//                               the default domain hands reclamation to its
//                               executor (hazard_use_executor());
//   drosk_brisk_{compressor,decompressor}_pool_stripes_cpu_multiplier
//                               by the Brisk pools' source
//                               (compression/CompressionContextPoolSingletons),
//                               read when a pool grows its stripes (0: the
//                               pools keep 8 stripes; their accessors sit in
//                               that source's header).
//
// Other libraries built on this one (the RPC runtime) define their own
// process flags with the same library; this header is all they need.
#pragma once

#include <gflags/gflags.h>

DECLARE_int32(observer_manager_pool_size);
