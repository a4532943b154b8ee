// The error shape the device features share: a kind from the feature's own
// enum and at most one payload (a text, a number, a wrapped device bridge,
// settings or I/O error). Each feature describes its kinds once, in a table
// of rows (name, payload, the words around the payload), and gets the
// message, the cause and the log text from it, so the features word a
// wrapped bridge or settings error alike.
//
// A feature error derives from `FeatureError<Derived, Kind>`, declares its
// named constructors with the protected builders below and defines
// `static std::span<const ErrorKindRow<Kind>> kinds()` (one row per kind).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "adb/client.h"
#include "config/settings.h"
#include "utils/error.h"

namespace qlix_lib::core {

// What a kind carries, and so how its message, cause and log text are made
// (`prefix` and `suffix` from the kind's row).
enum class ErrorPayload {
  None,      // message: prefix; log: Name
  Text,      // message: prefix text suffix; log: Name("text")
  Number,    // message: prefix number suffix; log: Name(number)
  Adb,       // message: prefix and the bridge error's message; cause: the bridge error
  AdbAsIs,   // the bridge error's own message and cause, passed on unchanged
  Settings,  // message: prefix and the settings error's message; cause: the settings error
  Io,        // message: prefix and the I/O error's text; cause: that text
};

template <typename Kind>
struct ErrorKindRow {
  Kind kind;
  std::string_view name;  // the log text's name of the kind
  ErrorPayload payload;
  std::string_view prefix = {};
  std::string_view suffix = {};
  // When set, the message of a Text or Number kind: given the text and the
  // number (for texts that quote the feature's limits).
  std::string (*render)(const std::string& text, std::uint64_t number) = nullptr;
};

template <typename Derived, typename KindT>
class FeatureError {
 public:
  using Kind = KindT;

  Kind kind() const { return kind_; }
  // The payload of a Text kind; empty for the others.
  const std::string& text() const { return text_; }
  // The payload of a Number kind; 0 for the others.
  std::uint64_t number() const { return number_; }
  // The wrapped error of an Adb, AdbAsIs, Settings or Io kind; null for the others.
  const adb::AdbError* adb_error() const { return adb_ ? &*adb_ : nullptr; }
  const config::SettingsError* settings_error() const { return settings_ ? &*settings_ : nullptr; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string message() const {
    const ErrorKindRow<Kind>& r = row();
    std::string out(r.prefix);
    switch (r.payload) {
      case ErrorPayload::None: return out;
      case ErrorPayload::Text:
        if (r.render != nullptr) return r.render(text(), number());
        return out.append(text()).append(r.suffix);
      case ErrorPayload::Number:
        if (r.render != nullptr) return r.render(text(), number());
        return out.append(std::to_string(number())).append(r.suffix);
      case ErrorPayload::Adb: return out.append(adb_error()->message());
      case ErrorPayload::AdbAsIs: return adb_error()->message();
      case ErrorPayload::Settings: return out.append(settings_error()->message());
      case ErrorPayload::Io: return out.append(io_error()->message());
    }
    return out;
  }

  // The wrapped error as a general one; none for the kinds that wrap none.
  std::optional<Error> cause() const {
    switch (row().payload) {
      case ErrorPayload::Adb: return Error::from(*adb_error());
      case ErrorPayload::AdbAsIs: return adb_error()->cause();
      case ErrorPayload::Settings: return Error::from(*settings_error());
      case ErrorPayload::Io: return Error(io_error()->message());
      case ErrorPayload::None:
      case ErrorPayload::Text:
      case ErrorPayload::Number: break;
    }
    return std::nullopt;
  }

  // The kind's name and payload, for logs.
  std::string debug() const {
    const ErrorKindRow<Kind>& r = row();
    std::string name(r.name);
    switch (r.payload) {
      case ErrorPayload::None: return name;
      case ErrorPayload::Text: return name + "(" + adb::debug_quote(text()) + ")";
      case ErrorPayload::Number: return name + "(" + std::to_string(number()) + ")";
      case ErrorPayload::Adb:
      case ErrorPayload::AdbAsIs: return name + "(" + adb_error()->debug() + ")";
      case ErrorPayload::Settings: return name + "(" + settings_error()->debug() + ")";
      case ErrorPayload::Io: return name + "(" + adb::debug_quote(io_error()->message()) + ")";
    }
    return name;
  }

 protected:
  FeatureError() = default;

  static Derived of(Kind kind) {
    Derived e;
    e.kind_ = kind;
    return e;
  }
  static Derived with_text(Kind kind, std::string text) { return with(kind, &FeatureError::text_, std::move(text)); }
  static Derived with_number(Kind kind, std::uint64_t number) { return with(kind, &FeatureError::number_, number); }
  static Derived with_text_and_number(Kind kind, std::string text, std::uint64_t number) {
    Derived e = with_text(kind, std::move(text));
    e.number_ = number;
    return e;
  }
  static Derived wrapping(Kind kind, adb::AdbError error) { return with(kind, &FeatureError::adb_, std::move(error)); }
  static Derived wrapping(Kind kind, config::SettingsError error) {
    return with(kind, &FeatureError::settings_, std::move(error));
  }
  static Derived wrapping(Kind kind, IoError error) { return with(kind, &FeatureError::io_, std::move(error)); }

 private:
  template <typename Member, typename Value>
  static Derived with(Kind kind, Member FeatureError::*member, Value value) {
    Derived e = of(kind);
    e.*member = std::move(value);
    return e;
  }

  // Every kind has a row; a missing one is a fault of the feature's table.
  const ErrorKindRow<Kind>& row() const {
    const std::span<const ErrorKindRow<Kind>> rows = Derived::kinds();
    for (const ErrorKindRow<Kind>& r : rows) {
      if (r.kind == kind_) return r;
    }
    return rows.front();
  }

  Kind kind_{};
  std::string text_;
  std::uint64_t number_ = 0;
  std::optional<adb::AdbError> adb_;
  std::optional<config::SettingsError> settings_;
  std::optional<IoError> io_;
};

// The errors of a feature that fails in one of three ways: the device bridge
// cannot be made (kind Adb), the settings cannot be loaded (kind Settings),
// or its own work fails as the text says (kind `Failed`, a Text kind). The
// feature still defines its kinds' rows.
template <typename Derived, typename KindT, KindT Failed>
class BridgeStepError : public FeatureError<Derived, KindT> {
  using Base = FeatureError<Derived, KindT>;

 public:
  static Derived adb(adb::AdbError error) { return Base::wrapping(KindT::Adb, std::move(error)); }
  static Derived settings(config::SettingsError error) { return Base::wrapping(KindT::Settings, std::move(error)); }
  static Derived failed(std::string text) { return Base::with_text(Failed, std::move(text)); }

 protected:
  BridgeStepError() = default;
};

}  // namespace qlix_lib::core
