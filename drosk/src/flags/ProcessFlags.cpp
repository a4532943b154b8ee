// The core library's process flags that belong to no one part of it,
// registered when the library is loaded.
#include "drosk/flags/ProcessFlags.h"

DEFINE_int32(observer_manager_pool_size, 4, "How many internal threads ObserverManager should use");
