// Upload of one batch of claimed events to the maker's logging endpoint.
//
// The body is compact JSON with every object's keys in ascending byte
// order: {"message": {...}}, the message describing the batch's first event
// and carrying one `data` item per event. Success is a 2xx answer; callers
// decide from the result whether to delete or release the batch. There is
// no retry here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "devtelemetry/host.h"
#include "devtelemetry/http.h"
#include "devtelemetry/store.h"

namespace devtelemetry::uploader {

// The process-wide upload sequence number, 0 at start; each non-empty
// payload takes one value.
extern std::atomic<std::uint32_t> UPLOAD_SEQ;

inline constexpr std::chrono::seconds kConnectTimeout{3};
inline constexpr std::chrono::seconds kRequestTimeout{5};

// The endpoint: the build setting's origin plus "/logging_client_events";
// A test build's seam may replace the whole address (utils/test_seams.h).
std::string upload_url();
// The proxy from HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
// ALL_PROXY, all_proxy: the first set to a non-empty UTF-8 value; absent
// when none is, or when that value is not a usable proxy address.
std::optional<std::string> proxy_from_environment();

// The request body. Errors: "no events to upload", "failed to serialize
// upload payload".
[[nodiscard]] Expected<std::string> build_payload(const std::vector<store::StoredEvent>& events,
                                                  const std::string& device_id);

// The shared client (connect time-out 3 s, whole request 5 s, proxy from
// the environment), built on first use. Error: "failed to build upload
// HTTP client".
[[nodiscard]] Expected<std::shared_ptr<http::Client>> get_upload_client();

// Sends one batch. Errors: those of the payload and the client, "failed to
// send upload request" (no answer, time-out), "upload failed with status
// {status}: {body}".
[[nodiscard]] Expected<void> upload_batch(const std::vector<store::StoredEvent>& events, const std::string& device_id,
                                          std::stop_token stop = {});

// Forgets the shared client (tests that change the proxy variables).
void reset_upload_client_for_tests();

}  // namespace devtelemetry::uploader
