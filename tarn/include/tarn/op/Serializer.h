// op::Serializer: writes and reads values of one registered type in one
// protocol, through type-erased references and Any values. Implementations
// hold no data, so one object serves any number of threads at once.
#pragma once

#include <drosk/io/Cursor.h>

#include <tarn/type/Any.h>
#include <tarn/type/Protocol.h>
#include <tarn/type/Type.h>

namespace tarn::op {

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual const type::Protocol& getProtocol() const = 0;
  virtual void encode(type::ConstRef value, drosk::io::QueueAppender&& out) const = 0;
  virtual void encode(const type::AnyConstRef& value, drosk::io::QueueAppender&& out) const = 0;
  virtual void decode(drosk::io::Cursor& in, type::Ref value) const = 0;
  virtual void decode(const type::Type& type, drosk::io::Cursor& in, type::AnyValue& value) const = 0;
  virtual void decode(drosk::io::Cursor& in, const type::AnyMutableRef& value) const = 0;

  // A fresh Any value of `type` read from `in`.
  type::AnyValue decode(const type::Type& type, drosk::io::Cursor& in) const {
    type::AnyValue value;
    decode(type, in, value);
    return value;
  }

  // std::bad_any_cast unless the two descriptors are equal.
  static void checkType(const type::Type& found, const type::Type& expected) {
    if (!(found == expected)) throw std::bad_any_cast();
  }
};

}  // namespace tarn::op
