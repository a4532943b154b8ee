#include "adb/protocol/usb.h"

#include <cstdio>

#include "adb/protocol/lazy_usb.h"
#include "utils/log.h"

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;

constexpr std::uint8_t kAdbClass = 0xff;
constexpr std::uint8_t kAdbSubclass = 0x42;
constexpr std::uint8_t kAdbProtocol = 0x01;
constexpr int kSliceMs = 100;

using Usb = lazy_usb::Api;

std::string usb_text(const Usb& u, int code) { return u.error_name(code); }

// A libusb context, shared by a list and the links opened from it.
using Context = std::shared_ptr<libusb_context>;

// The library, loaded on first use, and a context of it. A library that
// cannot be loaded leaves the USB layer unusable, as one that fails to
// initialise does.
Result<std::pair<const Usb*, Context>> make_context() {
  auto api = lazy_usb::load();
  if (!api) return tl::unexpected(ProtocolError(K::UsbUnavailable, api.error()));
  const Usb& u = **api;
  libusb_context* raw = nullptr;
  int rc = u.init(&raw);
  if (rc != 0) {
    return tl::unexpected(ProtocolError(K::UsbUnavailable, "libusb failed to initialize (" + usb_text(u, rc) + ")"));
  }
  return std::pair<const Usb*, Context>(&u, Context(raw, u.exit));
}

struct AdbInterface {
  int number = 0;
  int alternate = 0;
  unsigned char in = 0;
  unsigned char out = 0;
  int out_packet_size = 512;
};

std::optional<AdbInterface> find_interface(const Usb& u, libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (u.get_active_config_descriptor(device, &config) != 0 && u.get_config_descriptor(device, 0, &config) != 0) {
    return std::nullopt;
  }
  std::optional<AdbInterface> found;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting && !found; ++a) {
      const libusb_interface_descriptor& d = itf.altsetting[a];
      if (d.bInterfaceClass != kAdbClass || d.bInterfaceSubClass != kAdbSubclass ||
          d.bInterfaceProtocol != kAdbProtocol) {
        continue;
      }
      AdbInterface cand;
      cand.number = d.bInterfaceNumber;
      cand.alternate = d.bAlternateSetting;
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = d.endpoint[e];
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          if (cand.in == 0) cand.in = ep.bEndpointAddress;
        } else if (cand.out == 0) {
          cand.out = ep.bEndpointAddress;
          cand.out_packet_size = ep.wMaxPacketSize > 0 ? ep.wMaxPacketSize : 512;
        }
      }
      if (cand.in != 0 && cand.out != 0) found = cand;
    }
  }
  u.free_config_descriptor(config);
  return found;
}

UsbDeviceInfo info_of(const Usb& u, libusb_device* device) {
  UsbDeviceInfo info;
  libusb_device_descriptor desc{};
  if (u.get_device_descriptor(device, &desc) == 0) {
    info.vendor_id = desc.idVendor;
    info.product_id = desc.idProduct;
  }
  info.bus = u.get_bus_number(device);
  info.address = u.get_device_address(device);
  return info;
}

class UsbLink final : public PacketLink {
 public:
  UsbLink(const Usb& u, Context ctx, libusb_device_handle* handle, AdbInterface itf, std::string what)
      : u_(u), ctx_(std::move(ctx)), handle_(handle), itf_(itf), what_(std::move(what)) {}
  ~UsbLink() override { close(); }

  Result<void> send(std::string_view header, std::string_view payload, const Deadline& deadline) override {
    if (auto r = transfer_out(header, deadline); !r) return r;
    if (payload.empty()) return {};
    if (auto r = transfer_out(payload, deadline); !r) return r;
    // A payload that fills its last USB packet is ended by an empty one.
    if (payload.size() % static_cast<size_t>(itf_.out_packet_size) == 0) return transfer_out("", deadline);
    return {};
  }

  Result<Packet> receive(std::uint32_t max_payload, const Deadline& deadline) override {
    if (!have_header_) {
      while (header_filled_ < kPacketHeaderSize) {
        auto n = transfer_in(header_ + header_filled_, kPacketHeaderSize - header_filled_, deadline);
        if (!n) return tl::unexpected(n.error());
        header_filled_ += *n;
      }
      auto h = decode_packet_header(header_, max_payload);
      if (!h) return tl::unexpected(h.error());
      header_value_ = *h;
      have_header_ = true;
      payload_.assign(h->data_length, '\0');
      payload_filled_ = 0;
    }
    while (payload_filled_ < payload_.size()) {
      auto n = transfer_in(payload_.data() + payload_filled_, payload_.size() - payload_filled_, deadline);
      if (!n) return tl::unexpected(n.error());
      payload_filled_ += *n;
    }
    Packet p{header_value_, std::move(payload_)};
    have_header_ = false;
    header_filled_ = 0;
    payload_.clear();
    return p;
  }

  std::string describe() const override { return what_; }

  void close() override {
    if (handle_ == nullptr) return;
    u_.release_interface(handle_, itf_.number);
    u_.close(handle_);
    handle_ = nullptr;
  }

 private:
  Result<void> transfer_out(std::string_view data, const Deadline& deadline) {
    size_t sent = 0;
    do {
      if (handle_ == nullptr) return tl::unexpected(ProtocolError(K::Io, "the " + what_ + " is closed"));
      if (auto e = deadline.check("writing to the " + what_)) return tl::unexpected(*e);
      int done = 0;
      int rc = u_.bulk_transfer(handle_, itf_.out,
                                reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + sent)),
                                static_cast<int>(data.size() - sent), &done, slice(deadline));
      sent += static_cast<size_t>(done);
      if (rc == LIBUSB_ERROR_TIMEOUT) continue;
      if (rc != 0) {
        return tl::unexpected(ProtocolError(K::Io, "writing to the " + what_ + " failed: " + usb_text(u_, rc)));
      }
    } while (sent < data.size());
    return {};
  }

  Result<size_t> transfer_in(char* data, size_t size, const Deadline& deadline) {
    while (true) {
      if (handle_ == nullptr) return tl::unexpected(ProtocolError(K::Io, "the " + what_ + " is closed"));
      if (auto e = deadline.check("reading from the " + what_)) return tl::unexpected(*e);
      int done = 0;
      int rc = u_.bulk_transfer(handle_, itf_.in, reinterpret_cast<unsigned char*>(data), static_cast<int>(size), &done,
                                slice(deadline));
      if (done > 0) return static_cast<size_t>(done);
      if (rc == LIBUSB_ERROR_TIMEOUT || rc == 0) continue;
      return tl::unexpected(ProtocolError(K::Io, "reading from the " + what_ + " failed: " + usb_text(u_, rc)));
    }
  }

  static unsigned slice(const Deadline& deadline) {
    int ms = deadline.slice_ms(kSliceMs);
    return static_cast<unsigned>(ms > 0 ? ms : 1);
  }

  const Usb& u_;
  Context ctx_;
  libusb_device_handle* handle_;
  AdbInterface itf_;
  std::string what_;
  char header_[kPacketHeaderSize] = {};
  size_t header_filled_ = 0;
  bool have_header_ = false;
  PacketHeader header_value_;
  std::string payload_;
  size_t payload_filled_ = 0;
};

struct Candidate {
  libusb_device* device;
  AdbInterface itf;
  UsbDeviceInfo info;
};

// Walks the bus; `devices` must stay alive while the candidates are used.
std::vector<Candidate> candidates(const Usb& u, libusb_device** devices, ssize_t count) {
  std::vector<Candidate> out;
  for (ssize_t i = 0; i < count; ++i) {
    if (auto itf = find_interface(u, devices[i])) out.push_back({devices[i], *itf, info_of(u, devices[i])});
  }
  return out;
}

struct DeviceList {
  const Usb& u;
  libusb_device** list = nullptr;
  ~DeviceList() {
    if (list != nullptr) u.free_device_list(list, 1);
  }
};

}  // namespace

std::string UsbDeviceInfo::describe() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "USB device %04x:%04x (bus %u, address %u)", vendor_id, product_id, bus, address);
  return buf;
}

Result<std::vector<UsbDeviceInfo>> list_usb_devices() {
  auto ctx = make_context();
  if (!ctx) return tl::unexpected(ctx.error());
  const Usb& u = *ctx->first;
  DeviceList devices{u};
  ssize_t count = u.get_device_list(ctx->second.get(), &devices.list);
  if (count < 0) {
    return tl::unexpected(ProtocolError(K::Usb, "cannot list USB devices: " + usb_text(u, static_cast<int>(count))));
  }
  std::vector<UsbDeviceInfo> out;
  for (const Candidate& c : candidates(u, devices.list, count)) out.push_back(c.info);
  return out;
}

Result<std::unique_ptr<DirectConnection>> connect_usb(const std::optional<UsbDeviceInfo>& which, const AdbKey* key,
                                                      const DirectOptions& options, const CallOptions& call) {
  auto ctx = make_context();
  if (!ctx) return tl::unexpected(ctx.error());
  const Usb& u = *ctx->first;
  DeviceList devices{u};
  ssize_t count = u.get_device_list(ctx->second.get(), &devices.list);
  if (count < 0) {
    return tl::unexpected(ProtocolError(K::Usb, "cannot list USB devices: " + usb_text(u, static_cast<int>(count))));
  }
  std::vector<Candidate> all = candidates(u, devices.list, count);
  std::optional<Candidate> chosen;
  if (which) {
    for (const Candidate& c : all) {
      if (c.info.bus == which->bus && c.info.address == which->address) chosen = c;
    }
    if (!chosen) return tl::unexpected(ProtocolError(K::NoDevice, "the " + which->describe() + " is not attached"));
  } else {
    if (all.empty()) return tl::unexpected(ProtocolError(K::NoDevice, "no ADB device found on USB"));
    if (all.size() > 1) return tl::unexpected(ProtocolError(K::MultipleDevices, "on USB"));
    chosen = all.front();
  }
  const std::string what = chosen->info.describe();
  libusb_device_handle* handle = nullptr;
  if (int rc = u.open(chosen->device, &handle); rc != 0) {
    std::string hint = rc == LIBUSB_ERROR_ACCESS ? " (no permission: check the udev rules)" : "";
    return tl::unexpected(ProtocolError(K::Usb, "cannot open the " + what + ": " + usb_text(u, rc) + hint));
  }
  u.set_auto_detach_kernel_driver(handle, 1);
  if (int rc = u.claim_interface(handle, chosen->itf.number); rc != 0) {
    u.close(handle);
    std::string hint = rc == LIBUSB_ERROR_BUSY ? " (another program, such as an ADB server, holds it)" : "";
    return tl::unexpected(
        ProtocolError(K::Usb, "cannot claim the ADB interface of the " + what + ": " + usb_text(u, rc) + hint));
  }
  if (chosen->itf.alternate != 0) u.set_interface_alt_setting(handle, chosen->itf.number, chosen->itf.alternate);
  u.clear_halt(handle, chosen->itf.in);
  u.clear_halt(handle, chosen->itf.out);
  log::logger("adb::protocol")->debug("Opened the {}", what);
  auto link = std::make_unique<UsbLink>(u, ctx->second, handle, chosen->itf, what);
  return DirectConnection::establish(std::move(link), key, options, call);
}

}  // namespace qlix_lib::adb::protocol
