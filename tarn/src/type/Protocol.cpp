#include <tarn/type/Protocol.h>

namespace tarn::type {

const Protocol kNoProtocol;

}  // namespace tarn::type
