#include "core/http_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/process.hpp"

namespace velk::core {
namespace {

constexpr std::string_view kInvalidUrl = "invalid URL";
constexpr std::string_view kUnsupportedScheme =
    "unsupported URL scheme: only http and https are allowed";
constexpr std::string_view kInvalidMethod = "invalid HTTP method";
constexpr std::string_view kInvalidHeaderName = "invalid header name";
constexpr std::string_view kInvalidHeaderValue = "invalid value for header `{}`";
constexpr std::string_view kCancelled = "request cancelled";
constexpr std::string_view kTimedOut = "request timed out";
constexpr std::string_view kTooManyRedirects = "too many redirects (more than {})";
constexpr std::string_view kRedirectLoop = "redirect loop: back to an address already requested";
constexpr std::string_view kRedirectRefused =
    "redirect refused: only http and https are allowed";
constexpr std::string_view kClientSetup = "could not set up the HTTP transfer";
constexpr std::string_view kConnectFailed = "connection failed: {}";
constexpr std::string_view kTransferFailed = "transfer failed: {}";

constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kUserAgent = "velk/0.5.1";
constexpr std::size_t kMaxIdleHandles = 8;

// Header names whose values are credentials: never sent to another origin.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "proxy-authorization",
                                                   "cookie", "x-api-key"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- close-on-exec for descriptors libcurl opens -------------------------

// `errno_out`: where a failed socket's error is kept (curl reports only
// that it could not connect).
curl_socket_t open_cloexec_socket(void* errno_out, curlsocktype, struct curl_sockaddr* addr) {
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD && errno_out) *static_cast<int*>(errno_out) = errno;
  return fd;
}

std::set<int> open_fds() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// A multi handle opens an internal wake-up socket pair without close-on-exec;
// mark every descriptor that appeared while it was made. Every descriptor of
// this program is meant to be close-on-exec, so marking a foreign one created
// meanwhile by another thread does no harm.
CURLM* make_multi() {
  static std::mutex mu;  // one multi handle made at a time, so the descriptor scan sees only its own
  std::lock_guard lock(mu);
  auto before = open_fds();
  CURLM* multi = curl_multi_init();
  for (int fd : open_fds()) {
    if (before.count(fd) == 0) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  return multi;
}

// ---- URL pieces ----------------------------------------------------------

using Origin = UrlOrigin;

// Parses an absolute http or https URL. nullopt for anything else.
std::optional<Origin> parse_origin(const std::string& url, bool& bad_scheme) {
  bad_scheme = false;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> result;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string s = lower(scheme);
      if (s == "http" || s == "https") {
        result = Origin{s, lower(host), port};
      } else {
        bad_scheme = true;
      }
    } else if (scheme != nullptr) {
      std::string s = lower(scheme);
      bad_scheme = s != "http" && s != "https";
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return result;
}

// libcurl reads only the lower-case http_proxy for http URLs (a CGI guard);
// this engine is no CGI program, so HTTP_PROXY is honoured as well.
std::optional<std::string> upper_case_http_proxy(const Origin& origin) {
  if (origin.scheme != "http") return std::nullopt;
  const char* lower_var = std::getenv("http_proxy");
  if (lower_var != nullptr && *lower_var != '\0') return std::nullopt;
  const char* upper_var = std::getenv("HTTP_PROXY");
  if (upper_var == nullptr || *upper_var == '\0') return std::nullopt;
  return std::string(upper_var);
}

// ---- transfer ------------------------------------------------------------

// Where a transfer's body goes, with its limit. Returning less than the
// given size ends the transfer; `stopped` tells a deliberate end (the rest of
// the body is not wanted) from a body over the limit.
struct BodySink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool skip_success = false;
  bool truncate_error = false;
  bool stopped = false;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status <= 299;
  if (success && sink->skip_success) {
    sink->stopped = true;
    return 0;
  }
  const std::size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  if (n <= room) {
    sink->body->append(data, n);
    return n;
  }
  if (!success && sink->truncate_error) {
    sink->body->append(data, room);
    sink->stopped = true;
    return 0;
  }
  sink->too_large = true;
  return 0;
}

// Collects the header fields of the last response; a status line (also that
// of an interim or proxy response) starts the list afresh.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<HttpHeader>*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  int socket_errno = 0;  // the last transfer's failed socket, if any
  Handle() : multi(make_multi()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string describe_curl(CURLcode code, long os_errno) {
  std::string text = curl_easy_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (os_errno != 0) {
    std::string os = std::system_category().message(static_cast<int>(os_errno));
    if (!os.empty()) os[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(os[0])));
    text += fmt::format(" ({})", os);
  }
  return text;
}

HttpError curl_failure(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(HttpErrorKind::Timeout, std::string(kTimedOut));
    case CURLE_URL_MALFORMAT:
      return make_error(HttpErrorKind::InvalidRequest, std::string(kInvalidUrl));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make_error(HttpErrorKind::InvalidRequest, std::string(kUnsupportedScheme));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return make_error(HttpErrorKind::Connect,
                        fmt::format(fmt::runtime(kConnectFailed), describe_curl(code, os_errno)));
    default:
      return make_error(HttpErrorKind::Transport,
                        fmt::format(fmt::runtime(kTransferFailed), describe_curl(code, os_errno)));
  }
}

// Drives one transfer on the handle's multi; the stop token wakes the poll.
std::expected<void, HttpError> run_transfer(Handle& h, std::stop_token stop) {
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
    return std::unexpected(make_error(HttpErrorKind::Transport, std::string(kClientSetup)));
  }
  std::optional<std::expected<void, HttpError>> outcome;
  {
    CURLM* multi = h.multi;
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    while (!outcome) {
      if (stop.stop_requested()) {
        HttpError cancelled = make_error(HttpErrorKind::Cancelled, std::string(kCancelled));
        long sent = 0;
        curl_easy_getinfo(h.easy, CURLINFO_REQUEST_SIZE, &sent);
        cancelled.request_sent = sent > 0;
        outcome = std::unexpected(std::move(cancelled));
        break;
      }
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        outcome = std::unexpected(make_error(HttpErrorKind::Transport, std::string(kClientSetup)));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          outcome = std::expected<void, HttpError>{};
        } else if (h.socket_errno == EMFILE) {
          // Out of descriptors: the limit is named, not a server.
          outcome = std::unexpected(make_error(HttpErrorKind::Connect, descriptor_limit_text()));
        } else {
          long os_errno = 0;
          curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &os_errno);
          outcome = std::unexpected(curl_failure(code, os_errno));
        }
      }
      if (outcome) break;
      if (running == 0) {
        outcome = std::unexpected(make_error(HttpErrorKind::Transport, std::string(kClientSetup)));
        break;
      }
      if (curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        outcome = std::unexpected(make_error(HttpErrorKind::Transport, std::string(kClientSetup)));
        break;
      }
    }
  }
  curl_multi_remove_handle(h.multi, h.easy);
  return *outcome;
}

bool is_credential_header(const HttpHeader& h) {
  if (h.sensitive) return true;
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                     [&](std::string_view name) { return iequals(h.name, name); });
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- public helpers ------------------------------------------------------

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || extra.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  bool bad_scheme = false;
  return parse_origin(std::string(url), bad_scheme);
}

std::string url_for_display(std::string_view url) {
  std::string text(url);
  CURLU* u = curl_url();
  if (!u) return "<invalid URL>";
  std::string out = "<invalid URL>";
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    char* user = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = fmt::format("{}://{}", scheme, host);
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += fmt::format(":{}", port);
      bool more = curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK ||
                  curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
                  (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
                   std::string_view(path) != "/");
      if (more) out += "/...";
    }
    for (char* p : {scheme, host, port, path, query, user}) curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- client --------------------------------------------------------------

struct HttpClient::Pool {
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void give_back(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
  if (!is_http_token(request.method)) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, std::string(kInvalidMethod)));
  }
  for (const auto& h : request.headers) {
    if (!is_http_token(h.name)) {
      return std::unexpected(
          make_error(HttpErrorKind::InvalidRequest, std::string(kInvalidHeaderName)));
    }
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
                                        fmt::format(fmt::runtime(kInvalidHeaderValue), h.name)));
    }
  }
  bool bad_scheme = false;
  auto origin = parse_origin(request.url, bad_scheme);
  if (!origin) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
                                      std::string(bad_scheme ? kUnsupportedScheme : kInvalidUrl)));
  }
  if (stop.stop_requested()) {
    return std::unexpected(make_error(HttpErrorKind::Cancelled, std::string(kCancelled)));
  }

  errno = 0;
  auto handle = pool_->take();
  if (!handle) {
    // Its wake-up sockets could not be made for want of descriptors.
    if (errno == EMFILE) return std::unexpected(make_error(HttpErrorKind::Connect, descriptor_limit_text()));
    return std::unexpected(make_error(HttpErrorKind::Transport, std::string(kClientSetup)));
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.timeout) deadline = std::chrono::steady_clock::now() + *options_.timeout;

  std::string method = request.method;
  // The request's own body, not a copy: a large body is held once.
  const std::string* body = request.body ? &*request.body : nullptr;
  std::vector<HttpHeader> headers = request.headers;
  std::string url = request.url;
  int redirects = 0;
  // The addresses a request that keeps its method went to, as the client
  // wrote them: a redirect back to one is a loop.
  std::vector<std::string> visited;

  auto finish = [&](std::expected<HttpResponse, HttpError> r) {
    curl_easy_reset(handle->easy);
    pool_->give_back(std::move(handle));
    return r;
  };

  for (;;) {
    CURL* e = handle->easy;
    curl_easy_reset(e);
    HttpResponse response;
    SList list;
    bool has_content_type = false;
    bool ok = true;
    for (const auto& h : headers) {
      if (iequals(h.name, "content-type")) has_content_type = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      ok = ok && list.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // No "Expect: 100-continue" round trip, and no form content type that the
    // caller did not ask for.
    ok = ok && list.append("Expect:");
    if (!has_content_type) ok = ok && list.append("Content-Type:");
    if (!ok) return finish(std::unexpected(make_error(HttpErrorKind::Transport, std::string(kClientSetup))));

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    handle->socket_errno = 0;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &handle->socket_errno);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
    BodySink sink{e, &response.body, request.max_response_bytes.value_or(options_.max_response_bytes),
                  request.skip_success_body, request.truncate_error_body};
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &read_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &response.headers);
    std::optional<std::string> proxy = upper_case_http_proxy(*origin);
    if (proxy) curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return finish(std::unexpected(make_error(HttpErrorKind::Timeout, std::string(kTimedOut))));
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    auto done = run_transfer(*handle, stop);
    if (!done && sink.too_large) {
      return finish(std::unexpected(make_error(HttpErrorKind::TooLarge, std::string(kResponseTooLarge))));
    }
    // The transfer was ended on purpose: the rest of the body is not wanted,
    // and the connection is not reused.
    if (!done && !sink.stopped) return finish(std::unexpected(std::move(done.error())));

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);

    char* location = nullptr;
    const bool turns_into_get = status == 303 && method != "GET" && method != "HEAD";
    if (options_.max_redirects > 0 && is_redirect_status(status) &&
        !(request.keep_method_on_redirect && turns_into_get)) {
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    }
    if (location == nullptr) {
      response.url = url;
      response.method = method;
      return finish(std::move(response));
    }

    if (request.keep_method_on_redirect) {
      char* effective = nullptr;
      curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
      visited.emplace_back(effective ? effective : url);
      if (std::find(visited.begin(), visited.end(), std::string_view(location)) != visited.end())
        return finish(std::unexpected(make_error(HttpErrorKind::Redirect, std::string(kRedirectLoop))));
    }
    if (redirects >= options_.max_redirects) {
      return finish(std::unexpected(make_error(
          HttpErrorKind::Redirect,
          fmt::format(fmt::runtime(kTooManyRedirects), options_.max_redirects))));
    }
    ++redirects;
    std::string next_url = location;
    auto next_origin = parse_origin(next_url, bad_scheme);
    if (!next_origin) {
      return finish(
          std::unexpected(make_error(HttpErrorKind::Redirect, std::string(kRedirectRefused))));
    }
    if (!(*next_origin == *origin)) {
      std::erase_if(headers, is_credential_header);
    }
    // 303 turns every method but HEAD into GET; 301 and 302 turn POST into GET,
    // as browsers do. 307 and 308 repeat the request as it was, and so do all
    // redirects of a request that keeps its method.
    if (!request.keep_method_on_redirect &&
        ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST"))) {
      method = "GET";
      body = nullptr;
      std::erase_if(headers, [](const HttpHeader& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    }
    url = std::move(next_url);
    origin = std::move(next_origin);
  }
}

std::expected<HttpResponse, HttpError> HttpClient::post_json(std::string url, std::string body,
                                                             std::vector<HttpHeader> headers,
                                                             std::stop_token stop) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.reserve(headers.size() + 1);
  request.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = std::move(body);
  return send(request, std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string url,
                                                       std::vector<HttpHeader> headers,
                                                       std::stop_token stop) const {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request, std::move(stop));
}

}  // namespace velk::core
