// The core library's process flags, registered when the library is loaded.
#include "drosk/flags/ProcessFlags.h"

DEFINE_int32(observer_manager_pool_size, 4, "How many internal threads ObserverManager should use");
DEFINE_bool(drosk_hazard_use_executor, true, "Use an executor for hazard-pointer asynchronous reclamation");
DEFINE_double(drosk_brisk_compressor_pool_stripes_cpu_multiplier, 0,
              "Number of stripes for compression context pool specified as a multiplier of hardware concurrency.");
DEFINE_double(drosk_brisk_decompressor_pool_stripes_cpu_multiplier, 0,
              "Number of stripes for decompression context pool specified as a multiplier of hardware concurrency.");
