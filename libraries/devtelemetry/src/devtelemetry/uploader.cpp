/*
 * Turns one claimed batch into a JSON body and sends it in a single POST, reporting the outcome as
 * an Expected. The body is built before the client is fetched, so an empty batch fails without
 * building a client or using up a sequence number. Two things are shared across the process: the
 * HTTP client, guarded by a mutex, and the atomic sequence counter. Nothing here touches the
 * store, so the batch stays claimed until the caller deletes or releases it.
 */
#include "devtelemetry/uploader.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "devtelemetry/platform.h"
#include "utils/test_seams.h"

namespace devtelemetry::uploader {

std::atomic<std::uint32_t> UPLOAD_SEQ{0};

namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("devtelemetry::uploader"); }

std::string access_token() {
  // Two letters, "|", the 15-digit application id, "|".
  return std::string(DEVTELEMETRY_TOKEN_PREFIX) + "|" + DEVTELEMETRY_TOKEN_APP_ID + "|";
}

// Casting a double that does not fit the integer type is undefined behaviour, so NaN becomes 0 and
// values out of range are clamped. The rest are cut toward zero: 12.9 gives 12 and -1.5 gives -1.
std::int64_t saturating_seconds(double t) {
  if (std::isnan(t)) return 0;
  // As a double this literal rounds up to 2^63, one more than the largest int64, so the comparison
  // must be >= and not >.
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::mutex client_mu;
// Callers hold client_mu for as long as they use the returned reference.
std::shared_ptr<http::Client>& shared_client() {
  static std::shared_ptr<http::Client> c;
  return c;
}

}  // namespace

std::string upload_url() {
  if (auto v = qlix_lib::utils::test_seams::value(qlix_lib::utils::test_seams::Seam::TelemetryUploadUrl)) return *v;
  return std::string(DEVTELEMETRY_UPLOAD_BASE_URL) + "/logging_client_events";
}

std::optional<std::string> proxy_from_environment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    auto v = platform::env_var(name);
    if (!v || v->empty()) continue;
    // A bad value ends the search: with an unusable HTTPS_PROXY, a good HTTP_PROXY further down
    // the list is not tried.
    if (!http::is_valid_proxy(*v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

Expected<std::string> build_payload(const std::vector<store::StoredEvent>& events, const std::string& device_id) {
  if (events.empty()) return unexpected(Error("no events to upload"));
  // The first payload carries 0. The number is spent even if serialization fails below, so gaps
  // can occur.
  const std::uint32_t seq = UPLOAD_SEQ.fetch_add(1);

  nlohmann::json data = nlohmann::json::array();
  for (const store::StoredEvent& e : events) {
    nlohmann::json extra;
    try {
      extra = nlohmann::json::parse(e.extra_json);
    } catch (const nlohmann::json::exception& err) {
      // One unreadable row must not fail the whole batch, so it goes out with an empty object that
      // still receives app_name below.
      log()->warn(with_fields("Corrupt extra_json, using empty", "event_id", e.id, "error", std::string(err.what())));
      extra = nlohmann::json::object();
    }
    // An app_name already in the extra data wins over the row's column. Valid JSON that is not an
    // object, such as 42, is sent unchanged.
    if (extra.is_object() && !extra.contains("app_name")) extra["app_name"] = e.app_name;
    nlohmann::json item = nlohmann::json::object();
    item["extra"] = std::move(extra);
    item["name"] = e.event_name;
    item["time"] = std::isfinite(e.timestamp) ? nlohmann::json(e.timestamp) : nlohmann::json(nullptr);
    data.push_back(std::move(item));
  }
  // Session, version and time of the message come from the first row alone; later rows add only
  // their data item.
  const store::StoredEvent& first = events.front();
  const std::int64_t t = saturating_seconds(first.timestamp);
  nlohmann::json message = nlohmann::json::object();
  message["ambrel_access_token"] = "";
  message["ambrel_userid"] = "0";
  message["app_id"] = DEVTELEMETRY_APP_ID;
  message["app_ver"] = first.app_version;
  message["data"] = std::move(data);
  message["device_id"] = device_id;
  message["log_type"] = "client_event";
  message["raw_client_time"] = t;
  message["seq"] = seq;
  message["session_id"] = first.session_id;
  message["time"] = t;
  message["uid"] = "0";
  nlohmann::json body = nlohmann::json::object();
  body["message"] = std::move(message);
  // dump() throws when a string is not valid UTF-8, which a stored name or version could contain.
  try {
    std::string out;
    out.reserve(128);
    out = body.dump();
    return out;
  } catch (const nlohmann::json::exception& err) {
    return unexpected(Error("failed to serialize upload payload", Error(err.what())));
  }
}

// The lock is not held while the client is built, so two threads may each build one; the first to
// store it wins and both get that one. A failed build stores nothing, so the next call tries
// again.
Expected<std::shared_ptr<http::Client>> get_upload_client() {
  {
    std::lock_guard lock(client_mu);
    if (shared_client()) return shared_client();
  }
  http::ClientConfig config;
  config.connect_timeout = kConnectTimeout;
  config.timeout = kRequestTimeout;
  config.proxy = proxy_from_environment();
  if (config.proxy)
    log()->debug(with_fields("Using proxy for telemetry upload", "proxy", http::redact_credentials(*config.proxy)));
  config.ca_file = qlix_lib::utils::test_seams::value(qlix_lib::utils::test_seams::Seam::TelemetryCaFile);
  auto made = http::make_client(config);
  if (!made) return unexpected(Error("failed to build upload HTTP client", made.error()));
  std::lock_guard lock(client_mu);
  if (!shared_client()) shared_client() = *made;
  return shared_client();
}

void reset_upload_client_for_tests() {
  std::lock_guard lock(client_mu);
  shared_client().reset();
}

Expected<void> upload_batch(const std::vector<store::StoredEvent>& events, const std::string& device_id,
                            std::stop_token stop) {
  auto body = build_payload(events, device_id);
  if (!body) return unexpected(body.error());
  log()->info(with_fields("Uploading event batch", "batch_size", events.size(), "payload_bytes", body->size()));
  auto client = get_upload_client();
  if (!client) return unexpected(client.error());

  http::Request req;
  req.method = "POST";
  req.url = upload_url();
  req.headers = {{"Authorization", "OAuth " + access_token()}, {"Content-Type", "application/json"}};
  req.body = std::move(*body);
  auto resp = (*client)->send(req, stop);
  if (!resp) return unexpected(Error("failed to send upload request", resp.error()));
  if (resp->status >= 200 && resp->status <= 299) {
    log()->debug(with_fields("Upload successful", "status", resp->status));
    return {};
  }
  log()->warn(with_fields("Upload failed", "status", resp->status, "body", resp->body));
  return unexpected(Error("upload failed with status " + http::status_text(resp->status) + ": " + resp->body));
}

}  // namespace devtelemetry::uploader
