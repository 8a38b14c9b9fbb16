#include "core/redact.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace velk::core {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Appends `query` (without its "?") with the value of every parameter whose
// name `hide` picks replaced by kRedacted.
template <class Hide>
void append_query(std::string& out, std::string_view query, Hide hide) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find('&', start);
    const std::string_view param = query.substr(start, end == std::string_view::npos ? query.npos : end - start);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && hide(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(param);
    }
    if (end == std::string_view::npos) break;
    out.push_back('&');
    start = end + 1;
  }
}

// Appends `params` (parameters split by `sep`) with every value hidden:
// "name=value" keeps its name, a parameter without "=" is hidden whole.
void append_hidden_params(std::string& out, std::string_view params, char sep) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = params.find(sep, start);
    const std::string_view param = params.substr(start, end == std::string_view::npos ? params.npos : end - start);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      out.append(param.substr(0, eq + 1));
      out.append(kRedacted);
    } else if (!param.empty()) {
      out.append(kRedacted);
    }
    if (end == std::string_view::npos) break;
    out.push_back(sep);
    start = end + 1;
  }
}

// Appends a URL path with the parameters of each segment (after its first
// ";", as in "/v1;token=abc/chat") hidden.
void append_path(std::string& out, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    const std::size_t semi = segment.find(';');
    if (semi == std::string_view::npos) {
      out.append(segment);
    } else {
      out.append(segment.substr(0, semi + 1));
      append_hidden_params(out, segment.substr(semi + 1), ';');
    }
    if (end == std::string_view::npos) break;
    out.push_back('/');
    start = end + 1;
  }
}

}  // namespace

std::string redact_url_secrets(std::string_view url) {
  std::string out;
  std::size_t rest = 0;
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t auth = scheme_end + 3;
    const std::size_t auth_end = std::min(url.find_first_of("/?#", auth), url.size());
    // The last at sign of the authority ends the user info.
    const std::size_t at = url.substr(auth, auth_end - auth).rfind('@');
    out.append(url.substr(0, auth));
    if (at != std::string_view::npos) {
      out.append(kRedacted);
      rest = auth + at;
    } else {
      rest = auth;
    }
  }
  // Any value may be a secret, whatever its name or spelling: every value of
  // the query, the fragment and the path's parameters is hidden.
  const std::size_t path_end = std::min(url.find_first_of("?#", rest), url.size());
  append_path(out, url.substr(rest, path_end - rest));
  if (path_end == url.size()) return out;
  std::size_t frag = url.find('#', path_end);
  if (url[path_end] == '?') {
    out.push_back('?');
    const std::size_t query_end = frag == std::string_view::npos ? url.size() : frag;
    append_hidden_params(out, url.substr(path_end + 1, query_end - path_end - 1), '&');
  }
  if (frag != std::string_view::npos) {
    out.push_back('#');
    append_hidden_params(out, url.substr(frag + 1), '&');
  }
  return out;
}

std::string redact_url_password(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::size_t rest = 0;  // where the part after the user info starts

  std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::size_t auth = scheme_end + 3;
    // The last at sign ends the user info, so a password holding an unescaped
    // "@" is hidden whole (at worst an "@" later in the URL hides too much).
    std::size_t at = url.rfind('@');
    if (at != std::string_view::npos && at >= auth) {
      std::size_t colon = url.substr(auth, at - auth).find(':');
      if (colon != std::string_view::npos) {
        out.append(url.substr(0, auth + colon + 1));
        out.append(kRedacted);
        rest = at;
      }
    }
  }

  std::size_t q = url.find('?', rest);
  if (q == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  out.append(url.substr(rest, q + 1 - rest));
  std::size_t frag = url.find('#', q + 1);
  std::string_view query = url.substr(q + 1, frag == std::string_view::npos ? url.npos : frag - q - 1);
  append_query(out, query, [](std::string_view name) { return iequals(name, "password"); });
  if (frag != std::string_view::npos) out.append(url.substr(frag));
  return out;
}

bool is_unusable_secret(std::string_view value) {
  if (value.find("${env.") != std::string_view::npos) return true;
  return value.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace velk::core
