/*
 * Signs the user in through the browser and trades the resulting account token for a profile
 * token. The browser flow binds a loopback port, requests one-time tokens for that port, opens the
 * login page and waits while a server thread catches the redirect; the blob it brings is then
 * decrypted by a second request. From the moment the account token is known, failures to store,
 * exchange or look up the user are logged and the login still succeeds. A separate entry point at
 * the end does just the exchange, with the keychain as a cache. One stop token reaches the HTTP
 * requests and the callback server.
 */
#include "auth/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "auth/token.h"
#include "config/paths.h"
#include "constants.h"
#include "graphql/models_xgh.h"
#include "graphql/persistence_ids.h"
#include "utils/file_lock.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::auth::oauth {

namespace http = api::http;
using Clock = std::chrono::steady_clock;

namespace {

// The most bytes read_head buffers for one request; each read is capped to the room left under it.
constexpr std::size_t kMaxCallbackRequest = 8192;
// Connections are served one after another, so a client that connects and stays silent would
// otherwise hold off the real redirect until the sign-in deadline.
constexpr std::chrono::milliseconds kCallbackReadLimit{10000};

// The selected fields are the ones exchange_for_profile_token insists on when it reads the reply,
// so a change here needs the same change there.
constexpr const char* kProfileTokenMutation =
    "mutation XGHNuxCreateProfileTokenMutation($input: XFRCreateProfileTokenData!) { "
    "xfr_create_profile_token(data: $input) { profile_tokens { profile_id, access_token } } }";

const char* const kSuccessPage =
    "<!DOCTYPE html>\n<html>\n<head><title>qlix Login</title></head>\n"
    "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n"
    "<h1>Authentication Successful</h1>\n<p>You can close this window and return to the terminal.</p>\n"
    "</body>\n</html>";
const char* const kFailurePage =
    "<!DOCTYPE html>\n<html>\n<head><title>qlix Login</title></head>\n"
    "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n"
    "<h1>Authentication Failed</h1>\n<p>An error occurred during authentication. Please try again.</p>\n"
    "</body>\n</html>";

std::shared_ptr<spdlog::logger> logger() { return log::logger("auth::oauth"); }

std::ostream& out_of(const OAuthFlow& flow) { return flow.out ? *flow.out : std::cout; }

// One send may take just part of the data, so the sent part is cut off and the rest tried again.
// MSG_NOSIGNAL keeps a browser that has already closed the connection from ending the program with
// SIGPIPE. Errors other than EINTR drop the rest silently, as the sign-in result does not depend
// on the page being delivered.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The length is counted in bytes of the body, and the close header matches the callers, which
// close the connection after one answer.
void answer(int fd, std::string_view status, std::string_view content_type, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  send_all(fd, text);
}

// Reads one request head (up to the empty line). Nothing when the client
// went away, was too slow, sent more than the limit or `stop` was
// requested; `too_large` tells the limit case.
std::optional<std::string> read_head(int fd, Clock::time_point limit, const std::stop_token& stop, bool& too_large) {
  std::string data;
  char buf[2048];
  too_large = false;
  while (!stop.stop_requested()) {
    // Tested before the size limit, so a head that is complete at exactly 8192 bytes is still
    // accepted; 8192 bytes with no empty line are too large. Bare newlines are accepted as line
    // ends as well.
    if (data.find("\r\n\r\n") != std::string::npos || data.find("\n\n") != std::string::npos) return data;
    if (data.size() >= kMaxCallbackRequest) {
      too_large = true;
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 200 ms, because a stop request does not wake poll; with 50 ms
    // left the slice is 50 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // Zero means the slice ran out and a negative value here means EINTR; both go round again to
    // recheck the stop token and the time limit.
    if (ready <= 0) continue;
    // The room is at least one byte, since a full buffer returned above. A result of 0 therefore
    // means the client closed the connection, not that nothing was asked for.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxCallbackRequest - data.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Values that do not decode to valid UTF-8 become the empty string instead of an error.
std::string decode_value(std::string_view value) {
  std::string decoded = http::percent_decode(value);
  return utils::is_valid_utf8(decoded) ? decoded : std::string();
}

// `message()` of a JSON reader failure for a record member.
std::optional<std::string> read_string_member(const nlohmann::json& doc, const char* name, std::string& out,
                                              std::string& error) {
  // On failure `out` keeps its old value and `error` is set. A JSON null counts as a wrong type,
  // not as a missing field.
  const auto it = doc.find(name);
  if (it == doc.end()) {
    error = std::string("missing field `") + name + "`";
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = utils::json_invalid_type(*it, "a string") + " (field `" + name + "`)";
    return std::nullopt;
  }
  out = it->get<std::string>();
  return out;
}

// A form POST to the account graph service; the HTTP failure texts of the
// sign-in steps. `make_error` gets the detail text; a requested `stop` ends
// it (or keeps it from starting) with Interrupted.
template <typename MakeError>
Expected<std::string, OAuthError> post_form_for_body(const std::string& url,
                                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                                     MakeError make_error, std::stop_token stop) {
  if (stop.stop_requested()) return unexpected(OAuthError(OAuthError::Kind::Interrupted));
  auto client = http::build_http_client();
  // Not being able to build a client is reported as Failed, whichever step asked; `make_error`
  // covers trouble with the request itself.
  if (!client) return unexpected(OAuthError(OAuthError::Kind::Failed, client.error().message()));
  auto response = client->post_form(url, fields, {}, std::move(stop));
  // Has to come before the general failure test, which would report a cancelled request as
  // "Request failed".
  if (!response && response.error().kind() == http::HttpError::Kind::Stopped) {
    return unexpected(OAuthError(OAuthError::Kind::Interrupted));
  }
  if (!response) return unexpected(make_error("Request failed: " + response.error().message()));
  if (!response->success()) {
    return unexpected(make_error("HTTP " + http::status_text(response->status) + ": " + response->body));
  }
  return std::move(response->body);
}

}  // namespace

// The switch has no default, which lets compilers warn when a new kind is left out; the return
// after it covers values outside the enum.
std::string OAuthError::message() const {
  switch (kind_) {
    case Kind::ServerStartFailed: return "Failed to start callback server: " + detail_;
    case Kind::Timeout: return "Authorization timed out";
    case Kind::Denied: return "Authorization denied by user";
    case Kind::Failed: return "Authorization failed: " + detail_;
    case Kind::TokenExchangeFailed: return "Token exchange failed: " + detail_;
    case Kind::DeviceCodeFailed: return "Device code request failed: " + detail_;
    case Kind::UserInfoFailed: return "User info fetch failed: " + detail_;
    case Kind::Interrupted: return "Interrupted";
  }
  return detail_;
}

// ---- listener ----

CallbackListener::CallbackListener(CallbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  // -1 marks an empty listener. Without it both objects would close the same descriptor, and the
  // second close could hit an unrelated one opened in between.
  other.fd_ = -1;
}
CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  // Without this guard, assigning a listener to itself would close the descriptor it is about to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}
CallbackListener::~CallbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Port 0 lets the kernel pick a free port. Once this returns, the kernel already queues
// connections, so a redirect that arrives before the server thread first polls is not refused.
Expected<CallbackListener, OAuthError> CallbackListener::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(OAuthError(OAuthError::Kind::ServerStartFailed, IoError::last().message()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // The error text is built before the close, which may overwrite errno.
    OAuthError e(OAuthError::Kind::ServerStartFailed, IoError::last().message());
    ::close(fd);
    return unexpected(e);
  }
  // Reads the address back, because for port 0 `addr` still says 0 until the kernel's choice is
  // fetched.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // From here the listener owns the descriptor, and its destructor closes it.
  CallbackListener l;
  l.fd_ = fd;
  l.port_ = ntohs(addr.sin_port);
  return l;
}

// ---- callback ----

CallbackResult parse_callback_target(std::string_view target) {
  // The query is split first and decoded last. A target without `?` cannot carry a result and
  // fails at once.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return unexpected(OAuthError(OAuthError::Kind::Failed, "No query parameters in callback"));
  }
  // Raw, still encoded pairs in order of first appearance. For example, `a=1&flag&a=2` leaves the
  // single pair a=2: `flag` has no `=` and is skipped, and the later value of `a` replaces the
  // earlier one.
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const size_t amp = query.find('&');
    // For the last piece `amp` is npos, and substr then takes everything that is left.
    const std::string_view piece = query.substr(0, amp);
    // Splits at the first `=` only, so `token=ab==` keeps the value `ab==`.
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string key(piece.substr(0, eq));
      const std::string value(piece.substr(eq + 1));
      bool replaced = false;
      for (auto& [k, v] : params) {
        if (k == key) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) params.emplace_back(key, value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  auto get = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  // Checked before the token, so a callback that carries both an error and a token is a failure.
  // `access_denied` is the standard OAuth code for a refusal by the user and gets its own kind.
  if (auto error = get("error")) {
    if (*error == "access_denied") return unexpected(OAuthError(OAuthError::Kind::Denied));
    return unexpected(
        OAuthError(OAuthError::Kind::Failed, *error + ": " + get("error_description").value_or("Unknown error")));
  }
  // The second name is tried only when the first is absent; a parameter that is present but empty
  // is taken as it is. The blob below follows the same rule.
  auto token = get("token");
  if (!token) token = get("hashed_token");
  if (!token) return unexpected(OAuthError(OAuthError::Kind::Failed, "No token in callback"));
  auto blob = get("blob");
  if (!blob) blob = get("encrypted_blob");
  if (!blob) return unexpected(OAuthError(OAuthError::Kind::Failed, "No blob in callback"));
  // Decoding after the split keeps an encoded separator inside its value: `blob=a%26b` yields
  // `a&b`, where decoding first would have cut it at the `&`.
  return std::make_pair(decode_value(*token), decode_value(*blob));
}

// Returns nothing when the deadline passes or a stop is requested, and a result when the callback
// was served or the listening socket failed. The listener is taken by value, so the port is
// released on return.
std::optional<CallbackResult> run_sso_callback_server(CallbackListener listener, Clock::time_point deadline,
                                                      std::stop_token stop) {
  auto log = logger();
  log->debug("SSO callback server listening on port {}", listener.port());
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions, so less than a whole millisecond counts as expired.
    if (left <= 0) return std::nullopt;
    pollfd p{listener.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) {
      return CallbackResult(unexpected(OAuthError(OAuthError::Kind::ServerStartFailed, IoError::last().message())));
    }
    if (ready <= 0) continue;
    const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These mean that the client gave up between poll and accept, or that a signal came in; the
      // listener still works, so waiting goes on. Other errors end the sign-in.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return CallbackResult(unexpected(OAuthError(OAuthError::Kind::ServerStartFailed, IoError::last().message())));
    }
    bool too_large = false;
    // The earlier of the two limits applies: with 3 seconds to the deadline the client gets 3
    // seconds, not 10.
    const auto head = read_head(conn, std::min(deadline, Clock::now() + kCallbackReadLimit), stop, too_large);
    if (!head) {
      if (too_large) answer(conn, "431 Request Header Fields Too Large", "text/plain", "Request too large\n");
      ::close(conn);
      // Browsers may open connections ahead of need and send nothing on them, so an unusable
      // connection does not end the wait.
      continue;
    }
    // Invalid bytes are replaced here, so the parsing and the error texts made from it work on
    // valid UTF-8.
    const std::string text = utils::lossy_utf8(*head);
    log->debug("Received SSO callback request");
    const std::string first_line = text.substr(0, text.find('\n'));
    std::string target;
    {
      // Takes the second word of the request line. For `GET /a?x=1 HTTP/1.1`, `a` goes from 0 to 3
      // to 4 and the target is `/a?x=1`. Once a search finds nothing, npos is carried through the
      // remaining steps, the target stays empty and the request gets a 404.
      size_t a = first_line.find_first_not_of(" \t\r");
      a = a == std::string::npos ? a : first_line.find_first_of(" \t\r", a);
      a = a == std::string::npos ? a : first_line.find_first_not_of(" \t\r", a);
      if (a != std::string::npos) target = first_line.substr(a, first_line.find_first_of(" \t\r", a) - a);
    }
    // Compares the path without the query. Side requests such as one for a page icon get a 404 and
    // the server keeps waiting.
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    if (path != kCallbackPath) {
      answer(conn, "404 Not Found", "text/plain", "Not found\n");
      ::close(conn);
      continue;
    }
    CallbackResult result = parse_callback_target(target);
    // The first request to the callback path settles the sign-in, good or bad. The page is sent
    // before returning, while the connection is still open.
    if (result) {
      answer(conn, "200 OK", "text/html", kSuccessPage);
    } else {
      answer(conn, "400 Bad Request", "text/html", kFailurePage);
    }
    ::close(conn);
    return result;
  }
  return std::nullopt;
}

std::string sign_in_box() {
  std::string rule;
  // The line character takes several bytes in UTF-8, so it is appended 56 times; the fill
  // constructor used for the spaces repeats a single char. Text rows must also be 56 columns wide
  // between the borders.
  for (int i = 0; i < 56; ++i) rule += "─";
  const std::string blank = "│" + std::string(56, ' ') + "│\n";
  return "┌" + rule + "┐\n" + "│                    AUTHENTICATION                      │\n" + "├" + rule + "┤\n" +
         blank + "│   Opening Zelt login in your browser...                │\n" + blank +
         "│   Complete the login and return to this terminal.      │\n" + blank + "└" + rule + "┘\n";
}

// ---- flow ----

Expected<CallbackListener, OAuthError> OAuthFlow::find_available_port() const {
  // A taken preferred port is no error: the kernel then picks another. Callers must therefore use
  // the port of the returned listener, not the `port` member.
  if (auto preferred = CallbackListener::bind(port)) return preferred;
  auto any = CallbackListener::bind(0);
  if (!any) return unexpected(OAuthError(OAuthError::Kind::ServerStartFailed, "No available ports"));
  return any;
}

// The whole reply is checked before anything is chosen from it. After that the order is: reported
// errors, missing data, empty token list, and finally the first token listed.
Expected<std::string, OAuthError> OAuthFlow::exchange_for_profile_token(const std::string& account_token) const {
  auto log = logger();
  const std::string url = constants::zelt_xgh_graphapi_base() + "/graphql";
  log->debug("Exchanging account token for profile token at {}", url);
  // The JSON is put together as text, so the app id must contain nothing that needs escaping, such
  // as a quote or a backslash.
  const std::string variables = std::string(R"({"input":{"app_id":")") + QLIX_PLATFORM_APP_ID +
                                R"(","client_mutation_id":"","profile_type":"vr"}})";
  auto fail = [](std::string m) { return OAuthError(OAuthError::Kind::TokenExchangeFailed, std::move(m)); };
  auto client = http::build_http_client();
  if (!client) return unexpected(OAuthError(OAuthError::Kind::Failed, client.error().message()));
  auto response = client->post_form(url, {{"doc", kProfileTokenMutation}, {"variables", variables}},
                                    {{"Authorization", "Bearer " + account_token}}, stop);
  if (!response) return unexpected(fail("Profile token exchange request failed: " + response.error().message()));
  if (!response->success()) {
    return unexpected(
        fail("Profile token exchange HTTP " + http::status_text(response->status) + ": " + response->body));
  }
  // The reply carries access tokens, so it is masked before logging; the level test saves that
  // work when debug output is off.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Profile token exchange response: {}", http::mask_secrets(response->body));
  }
  auto doc = utils::parse_json_strict(response->body);
  auto parse_fail = [&](const std::string& m) { return fail("Failed to parse profile token response: " + m); };
  if (!doc) return unexpected(parse_fail(doc.error().message()));
  if (!doc->is_object()) return unexpected(parse_fail(utils::json_invalid_type(*doc, "struct GraphQLResponse")));
  // errors: optional array of {message: string}
  std::optional<std::string> first_error;
  // A null `errors` counts as absent, and `data` below is treated alike.
  if (const auto e = doc->find("errors"); e != doc->end() && !e->is_null()) {
    if (!e->is_array()) return unexpected(parse_fail(utils::json_invalid_type(*e, "a sequence")));
    for (const auto& item : *e) {
      // Later entries are checked even though just the first message is kept, so a malformed
      // second entry turns the outcome into a parse failure.
      if (!item.is_object()) return unexpected(parse_fail(utils::json_invalid_type(item, "struct GraphQLError")));
      std::string message, error;
      if (!read_string_member(item, "message", message, error)) return unexpected(parse_fail(error));
      if (!first_error) first_error = message;
    }
  }
  // data: optional {xfr_create_profile_token: {profile_tokens: [{profile_id, access_token}]}}
  std::optional<std::pair<std::string, std::string>> first_token;
  // Keeps a reply without data apart from one whose token list is empty, as the two get different
  // messages.
  bool have_data = false;
  if (const auto d = doc->find("data"); d != doc->end() && !d->is_null()) {
    have_data = true;
    if (!d->is_object()) return unexpected(parse_fail(utils::json_invalid_type(*d, "struct ProfileTokenData")));
    const auto r = d->find("xfr_create_profile_token");
    if (r == d->end()) return unexpected(parse_fail("missing field `xfr_create_profile_token`"));
    if (!r->is_object()) return unexpected(parse_fail(utils::json_invalid_type(*r, "struct ProfileTokenResult")));
    const auto list = r->find("profile_tokens");
    if (list == r->end()) return unexpected(parse_fail("missing field `profile_tokens`"));
    if (!list->is_array()) return unexpected(parse_fail(utils::json_invalid_type(*list, "a sequence")));
    for (const auto& item : *list) {
      if (!item.is_object()) return unexpected(parse_fail(utils::json_invalid_type(item, "struct ProfileToken")));
      std::string id, token, error;
      if (!read_string_member(item, "profile_id", id, error) ||
          !read_string_member(item, "access_token", token, error)) {
        return unexpected(parse_fail(error));
      }
      // The service's first entry wins; further ones are still checked for both fields.
      if (!first_token) first_token = std::make_pair(id, token);
    }
  }
  // Errors outrank data, so a token that came along with an error is discarded.
  if (first_error) return unexpected(fail("GraphQL error: " + *first_error));
  if (!have_data) return unexpected(fail("No Sorvane VR profile found for this account. Using account token instead."));
  if (!first_token) return unexpected(fail("No Sorvane VR profiles associated with this Zelt account"));
  log->debug("Received profile token for profile {}", first_token->first);
  return first_token->second;
}

// More lenient than the token exchange: reported errors count only when there is no data, and any
// member of the result may stay unset.
Expected<XghUserInfo, OAuthError> OAuthFlow::fetch_xgh_user_info(const std::string& token) const {
  auto log = logger();
  auto fail = [](std::string m) { return OAuthError(OAuthError::Kind::UserInfoFailed, std::move(m)); };
  auto client = http::build_http_client();
  if (!client) return unexpected(OAuthError(OAuthError::Kind::Failed, client.error().message()));
  const std::string url = constants::zelt_xgh_graphapi_base() + "/graphql";
  log->debug("Fetching user info from XGH Graph API at {}", url);
  // Sends the id of a stored query instead of its text, so without an id there is nothing to ask.
  const auto doc_id = graphql_persistence_ids::get_persistence_id("QlixViewerProfile");
  if (!doc_id) return unexpected(fail("Missing persistence ID for QlixViewerProfile"));
  auto response = client->post_form(url, {{"client_doc_id", std::string(*doc_id)}},
                                    {{"Authorization", "Bearer " + token}}, stop);
  if (!response) return unexpected(fail("Request failed: " + response.error().message()));
  if (!response->success()) {
    return unexpected(fail("HTTP " + http::status_text(response->status) + ": " + response->body));
  }
  if (log->should_log(spdlog::level::debug)) log->debug("User info response: {}", http::mask_secrets(response->body));
  auto doc = utils::parse_json_strict(response->body);
  if (!doc) return unexpected(fail("Failed to parse response: " + doc.error().message()));
  // Points into `doc`, which has to outlive it; nullptr stands for both a missing and a null
  // `data`.
  const nlohmann::json* data = nullptr;
  if (doc->is_object()) {
    if (const auto d = doc->find("data"); d != doc->end() && !d->is_null()) data = &*d;
    if (const auto e = doc->find("errors"); data == nullptr && e != doc->end() && e->is_array() && !e->empty()) {
      std::string joined;
      // Entries without a text message are skipped, since a failure is being reported anyway.
      // Messages `a` and `b` are joined as `a; b`.
      for (const auto& item : *e) {
        if (!item.is_object()) continue;
        const auto m = item.find("message");
        if (m == item.end() || !m->is_string()) continue;
        if (!joined.empty()) joined += "; ";
        joined += m->get<std::string>();
      }
      return unexpected(fail("GraphQL errors: " + joined));
    }
  }
  if (data == nullptr || !data->is_object()) return unexpected(fail("No data in user info response"));
  auto model = graphql_models_xgh::qlix_viewer_profile_response::QlixViewerProfileResponse::make(*data);
  if (!model) return unexpected(fail("Failed to parse user info response: " + model.error().debug()));
  // Each level is optional and must be present before the dereference below.
  if (!model->viewer || !model->viewer->user || !model->viewer->user->account) {
    return unexpected(fail("No account data in response"));
  }
  const auto& account = *model->viewer->user->account;
  XghUserInfo info;
  info.id = account.id;
  if (account.account_email) info.email = account.account_email->email_address;
  info.name = account.full_name;
  return info;
}

// Reports failure as false rather than as an error, so the caller can decide on the file fallback
// after trying both tokens.
bool OAuthFlow::store_token_in_keychain(const std::string& token, keychain::TokenType type,
                                        const std::optional<std::string>& account_token) const {
  auto log = logger();
  std::optional<std::string> binding;
  // Ties a profile token to the account token it belongs to, so that get_bound_token misses once
  // the user has signed in with another account token.
  if (account_token) binding = keychain::account_binding(*account_token);
  auto stored = keychain->set_token(type, token, binding);
  if (!stored) {
    log->warn("Failed to store {} token in keychain: {}", keychain::type_name(type), stored.error().message());
    return false;
  }
  log->info("{} token stored in keychain", keychain::type_name(type));
  return true;
}

// Reads, changes and rewrites `auth.json` under a file lock; of the record just the user token is
// replaced.
Expected<void, OAuthError> OAuthFlow::save_token_to_auth_config(const std::string& token) const {
  auto dir = config::config_dir();
  if (!dir)
    return unexpected(
        OAuthError(OAuthError::Kind::Failed, "Could not determine config path: " + dir.error().message()));
  const auto path = *dir / "auth.json";
  // Passing an error code selects the overloads that do not throw. Its value is not examined: a
  // parent that could not be created makes the mkdir below fail.
  std::error_code ec;
  if (!std::filesystem::exists(*dir, ec)) {
    if (dir->has_parent_path()) std::filesystem::create_directories(dir->parent_path(), ec);
    // The directory is created with owner-only access from the start, leaving no moment with wider
    // rights. EEXIST is accepted because another process may have created it since the test above.
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(
          OAuthError(OAuthError::Kind::Failed, "Could not create config dir: " + IoError::last().message()));
    }
  }
  // Held until the new file is in place: a logout or another login at the
  // same moment is not undone by a copy read before it.
  auto lock = utils::FileLock::acquire(path);
  if (!lock) {
    return unexpected(OAuthError(OAuthError::Kind::Failed, "Could not lock config file: " + lock.error().message()));
  }
  token::QlixAuthConfig record;
  if (std::filesystem::exists(path, ec)) {
    auto text = token::read_text_file(path);
    // If the text does not parse, the record keeps its defaults and the write below replaces the
    // file.
    if (auto parsed = token::QlixAuthConfig::parse(text ? *text : std::string()); parsed) record = *parsed;
  }
  record.user_token = token;
  if (auto written = token::write_secret_file(path, record.to_json()); !written) {
    return unexpected(
        OAuthError(OAuthError::Kind::Failed, "Could not write config file: " + written.error().message()));
  }
  return {};
}

// The order of the steps matters: the port must be known before the tokens are requested, and the
// server must run before the browser opens. Errors up to the decrypted account token end the flow;
// later ones do not.
Expected<LoginResult, OAuthError> OAuthFlow::run_browser_sso_flow() const {
  auto log = logger();
  std::ostream& console = out_of(*this);
  log->info("Starting OAuth browser SSO flow...");

  // 2. The callback listener, bound now and kept until the callback is served.
  auto listener = find_available_port();
  if (!listener) return unexpected(listener.error());
  const std::uint16_t callback_port = listener->port();

  // 3. The one-time sign-in token.
  const std::string tokens_url = constants::zelt_xgh_graphapi_base() + "/webview_tokens_query";
  log->debug("Requesting webview tokens from {} with port {}", tokens_url, callback_port);
  auto device_code = [](std::string m) { return OAuthError(OAuthError::Kind::DeviceCodeFailed, std::move(m)); };
  auto tokens_body = post_form_for_body(
      tokens_url, {{"access_token", constants::xgh_client_access_token()}, {"port", std::to_string(callback_port)}},
      device_code, stop);
  if (!tokens_body) return unexpected(tokens_body.error());
  // The two go different ways: the first is put into the browser address, the second stays in this
  // process until it is sent along with the blob for decryption.
  std::string etoken, request_token;
  {
    auto doc = utils::parse_json_strict(*tokens_body);
    std::string error;
    if (!doc) return unexpected(device_code("Failed to parse response: " + doc.error().message()));
    if (!doc->is_object()) {
      return unexpected(
          device_code("Failed to parse response: " + utils::json_invalid_type(*doc, "struct WebviewTokensResponse")));
    }
    if (!read_string_member(*doc, "native_sso_etoken", etoken, error) ||
        !read_string_member(*doc, "native_sso_token", request_token, error)) {
      return unexpected(device_code("Failed to parse response: " + error));
    }
  }
  log->debug("Received webview tokens, etoken length: {}", etoken.size());

  // 4. The addresses.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(callback_port) + std::string(kCallbackPath);
  // Both values are encoded so that an `&` or `=` inside them cannot be read as part of the outer
  // query.
  const std::string browser_url = constants::zelt_auth_url() + "/?native_app_id=" + QLIX_XGH_APP_ID +
                                  "&native_sso_etoken=" + http::percent_encode(etoken) +
                                  "&redirect_uri=" + http::percent_encode(redirect);

  // 5. Serve the callback, open the browser, wait.
  const auto deadline = Clock::now() + wait;
  std::promise<std::optional<CallbackResult>> promise;
  auto future = promise.get_future();
  // The thread takes over the listener and the promise, leaving `*listener` empty, which is why
  // the port was copied earlier. The lambda is mutable because it moves from one capture and sets
  // the other. If the flow leaves early, the jthread destructor requests a stop and joins.
  std::jthread server([l = std::move(*listener), deadline, p = std::move(promise)](std::stop_token st) mutable {
    p.set_value(run_sso_callback_server(std::move(l), deadline, st));
  });
  // A stop of the flow ends the callback server, and with it the wait below.
  const std::stop_callback end_server(stop, [&server] { server.request_stop(); });
  console << "\n" << sign_in_box() << "\n" << std::flush;
  // `open_browser`, when set, replaces the platform's opener. Failing to open is not fatal, as the
  // address can be opened by hand and leads to the same callback.
  auto opened = open_browser ? open_browser(browser_url) : utils::platform::open_url(browser_url);
  if (opened) {
    console << "Browser opened. Complete the login in your browser.\n";
  } else {
    log->warn("Failed to open browser automatically: {}", opened.error().message());
    console << "Could not open browser automatically.\nPlease open this URL manually:\n  " << browser_url << "\n";
  }
  // Whole minutes are shown as minutes, anything else as seconds: 300 gives "5 minutes", 90 gives
  // "90 seconds".
  console << "\nWaiting for authentication callback (timeout: "
          << (wait.count() % 60 == 0 ? std::to_string(wait.count() / 60) + " minutes"
                                     : std::to_string(wait.count()) + " seconds")
          << ")...\n"
          << std::flush;
  std::optional<CallbackResult> received;
  // The extra second lets the server notice the shared deadline itself and deliver its result,
  // instead of both sides giving up at the same instant.
  if (future.wait_until(deadline + std::chrono::seconds(1)) == std::future_status::ready) received = future.get();
  // Joining here makes sure the port is released before the remaining requests start.
  server.request_stop();
  server.join();
  // Tested first, because a stopped server also returns nothing and would otherwise be reported as
  // a timeout.
  if (stop.stop_requested()) return unexpected(OAuthError(OAuthError::Kind::Interrupted));
  if (!received) return unexpected(OAuthError(OAuthError::Kind::Timeout));
  if (!*received) return unexpected(received->error());
  // Two layers are opened here: the optional (was there a callback) and the result inside it (did
  // it succeed), both tested above.
  const auto [hashed_token, blob] = **received;

  // 6, 7. Decrypt the blob into the account token.
  log->info("Received callback, decrypting blob...");
  // Lengths only; the values themselves stay out of the log.
  log->debug("Hashed token length: {}, blob length: {}", hashed_token.size(), blob.size());
  const std::string decrypt_url = constants::zelt_xgh_graphapi_base() + "/webview_blobs_decrypt";
  log->debug("Decrypting webview blob at {}", decrypt_url);
  auto exchange = [](std::string m) { return OAuthError(OAuthError::Kind::TokenExchangeFailed, std::move(m)); };
  auto decrypt_body = post_form_for_body(
      decrypt_url,
      {{"access_token", constants::xgh_client_access_token()}, {"blob", blob}, {"request_token", request_token}},
      exchange, stop);
  if (!decrypt_body) return unexpected(decrypt_body.error());
  std::string account_token;
  {
    auto doc = utils::parse_json_strict(*decrypt_body);
    std::string error;
    if (!doc) return unexpected(exchange("Failed to parse response: " + doc.error().message()));
    if (!doc->is_object()) {
      return unexpected(
          exchange("Failed to parse response: " + utils::json_invalid_type(*doc, "struct WebviewDecryptResponse")));
    }
    if (!read_string_member(*doc, "access_token", account_token, error)) {
      return unexpected(exchange("Failed to parse response: " + error));
    }
    // The id must be present and a non-negative integer, so -1 or "12" in quotes fails the login,
    // but its value is not kept.
    const auto id = doc->find("xgh_account_id");
    if (id == doc->end()) return unexpected(exchange("Failed to parse response: missing field `xgh_account_id`"));
    if (!id->is_number_unsigned()) {
      return unexpected(
          exchange("Failed to parse response: " + utils::json_invalid_type(*id, "u64") + " (field `xgh_account_id`)"));
    }
  }

  // 8-12. Store, exchange, look up.
  const bool account_stored = store_token_in_keychain(account_token, keychain::TokenType::Account);
  // The account token stands in when the exchange fails, so the login still has a token to return.
  std::string token_to_use = account_token;
  if (auto profile = exchange_for_profile_token(account_token)) {
    log->info("Exchanged account token for profile-scoped token");
    token_to_use = *profile;
  } else {
    log->debug("Failed to exchange for profile token, using account token: {}", profile.error().message());
  }
  LoginResult result;
  // Asks with the account token, whether or not the exchange worked. On failure the user fields
  // stay unset and the welcome line is left out.
  if (auto info = fetch_xgh_user_info(account_token)) {
    log->info("Fetched user info: id={}, email={}", info->id.value_or("None"), info->email ? "<present>" : "None");
    result.user_id = info->id;
    result.user_email = info->email;
    result.user_name = info->name;
  } else {
    log->debug("Failed to fetch user info: {}", info.error().message());
  }
  // Bound to the account token even when the exchange failed, in which case this entry holds the
  // account token itself.
  const bool profile_stored = store_token_in_keychain(token_to_use, keychain::TokenType::Profile, account_token);
  // One stored entry is enough. The file is written only when both stores failed, and it receives
  // the account token, not the profile token.
  if (account_stored || profile_stored) {
    result.saved = true;
  } else {
    log->info("Keychain unavailable, falling back to auth config file");
    if (auto saved = save_token_to_auth_config(account_token)) {
      log->info("Token saved to auth config file as fallback");
      result.saved = true;
    } else {
      // A token that could not be saved anywhere still counts as a login; the caller can tell from
      // `saved`, which is not set here.
      log->warn("Failed to save token to auth config file: {}", saved.error().message());
    }
  }
  console << "\n✓ Authentication successful!\n";
  if (result.user_name) console << "  Welcome, " << *result.user_name << "!\n";
  console << std::flush;
  result.access_token = token_to_use;
  result.account_token = account_token;
  return result;
}

Expected<LoginResult, OAuthError> login(bool legacy) {
  OAuthFlow flow;
  flow.legacy = legacy;
  return flow.run_browser_sso_flow();
}

// With `use_keychain` off, the keychain is neither read nor written, and each call makes the
// request.
Expected<std::string, Error> exchange_account_for_profile_token(const std::string& account_token, bool use_keychain,
                                                                std::shared_ptr<keychain::Keychain> keychain,
                                                                std::stop_token stop) {
  auto log = logger();
  const std::string binding = keychain::account_binding(account_token);
  if (use_keychain) {
    // A hit needs the same binding, so a token cached for another account token is passed over and
    // later replaced.
    if (auto cached = keychain->get_bound_token(keychain::TokenType::Profile, binding)) {
      log->debug("Using cached profile token from keychain");
      return *cached;
    }
    log->debug("No cached profile token, exchanging from account token");
  }
  log->debug("Exchanging account token for profile token via XGH Graph API");
  OAuthFlow flow;
  flow.keychain = keychain;
  flow.stop = std::move(stop);
  auto profile = flow.exchange_for_profile_token(account_token);
  if (!profile) {
    return unexpected(Error::from(profile.error()).context("Failed to exchange account token for profile token"));
  }
  if (use_keychain) {
    // Failing to cache costs no more than another exchange on a later call, so it is logged and
    // the token is returned all the same.
    if (auto stored = keychain->set_token(keychain::TokenType::Profile, *profile, binding)) {
      log->debug("Cached profile token in keychain");
    } else {
      log->warn("Failed to cache profile token in keychain: {}", stored.error().message());
    }
  }
  return *profile;
}

}  // namespace qlix_lib::auth::oauth
