#include "cli/init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/init_templates.hpp"
#include "config/project.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace velk::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kExamples = {"research", "mcp", "telegram"};
constexpr std::array<std::string_view, 4> kStandardDirs = {"agents", "pipelines", "tools", ".velk"};
constexpr std::string_view kDefaultProjectName = "my-project";

constexpr std::string_view kUnknownExample = "unknown example '{}'. Available: {}";
constexpr std::string_view kNoCwd = "cannot determine cwd: {}";
constexpr std::string_view kAlreadyProject =
    "project.yml already exists \u2014 this directory is already a velk project";
constexpr std::string_view kCannotCreate = "cannot create {}/: {}";
constexpr std::string_view kCannotWrite = "cannot write {}: {}";
constexpr std::string_view kCannotRead = "cannot read {}: {}";

using Result = std::expected<void, std::string>;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes the whole text in one go, creating or replacing the file.
Result write_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(errno)));
    return {};
}

// Reads a whole file; a missing file yields nullopt, any other failure an error.
std::expected<std::optional<std::string>, std::string> read_if_exists(const fs::path& path) {
    auto text = core::read_file(path);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(fmt::format(kCannotRead, path.string(), text.error().message()));
}

struct FileSpec {
    std::string_view relative;
    std::string text;
};

Result write_files(const fs::path& root, const std::vector<FileSpec>& files) {
    for (const auto& file : files)
        if (auto r = write_file(root / file.relative, file.text); !r) return r;
    return {};
}

std::string project_yml(std::string_view head, std::string_view name, std::string_view tail) {
    std::string text(head);
    text += project_name_scalar(name);
    text += tail;
    return text;
}

void print_summary(std::ostream& out, std::string_view headline, std::string_view body) {
    out << headline << '\n' << body;
    out.flush();
}

// Plain-scalar test for the value of "name: " on the first line of a file:
// the text must read back unchanged and leave the rest of the file alone.
bool is_safe_plain_name(std::string_view name) {
    if (name.empty()) return true;  // "name: " reads as the empty text
    if (name.find("${") != std::string_view::npos) return false;
    const unsigned char first = static_cast<unsigned char>(name.front());
    const unsigned char last = static_cast<unsigned char>(name.back());
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
    // Indicators that start something other than a plain scalar.
    if (std::string_view("[]{},#&*!|>'\"%@`").find(static_cast<char>(first)) != std::string_view::npos)
        return false;
    // "-", "?" and ":" start a plain scalar only when followed by a non-space.
    if ((first == '-' || first == '?' || first == ':') &&
        (name.size() == 1 || name[1] == ' ' || name[1] == '\t'))
        return false;
    if (last == ':') return false;
    if (name.find(": ") != std::string_view::npos || name.find(":\t") != std::string_view::npos)
        return false;
    if (name.find(" #") != std::string_view::npos || name.find("\t#") != std::string_view::npos)
        return false;
    // Only printable characters on one line; everything else needs escapes.
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t') return false;
            if (c == 0x7f) return false;
            ++i;
            continue;
        }
        const std::size_t len = core::utf8_char_len(c);
        // Rejects C1 controls, NEL, BOM, line/paragraph separators and
        // noncharacters, which YAML treats specially.
        const std::string_view ch = name.substr(i, len);
        if (ch == "\u0085" || ch == "\u2028" || ch == "\u2029" || ch == "\ufeff" ||
            ch == "\xef\xbf\xbe" || ch == "\xef\xbf\xbf")
            return false;
        if (len == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) return false;
        i += len;
    }
    return true;
}

std::string default_name_for(const fs::path& root) {
    const std::string last = root.filename().string();
    if (last.empty() || last == "." || last == ".." || !core::is_valid_utf8(last))
        return std::string(kDefaultProjectName);
    return last;
}

}  // namespace

std::string yaml_double_quoted_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '$':
                    if (i + 1 < text.size() && text[i + 1] == '{')
                        out += "\\x24";
                    else
                        out += '$';
                    break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        out += fmt::format("\\x{:02X}", c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t len = std::min(core::utf8_char_len(c), text.size() - i);
        const std::string_view ch = text.substr(i, len);
        if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + 1]));
        else if (ch == "\u2028")
            out += "\\L";
        else if (ch == "\u2029")
            out += "\\P";
        else if (ch == "\ufeff")
            out += "\\uFEFF";
        else if (ch == "\xef\xbf\xbe")
            out += "\\uFFFE";
        else if (ch == "\xef\xbf\xbf")
            out += "\\uFFFF";
        else
            out += ch;
        i += len;
    }
    return out;
}

std::string project_name_scalar(std::string_view name) {
    // The syntactic test keeps out anything YAML or the template pass would
    // treat specially; reading the line back confirms it.
    if (is_safe_plain_name(name)) {
        const auto read = config::ProjectConfig::from_yaml(fmt::format("name: {}\n", name));
        if (read && read->name == name) return std::string(name);
    }
    return "\"" + yaml_double_quoted_body(name) + "\"";
}

Result ensure_dir(const fs::path& root, std::string_view dir) {
    const fs::path path = root / dir;
    std::error_code ec;
    if (fs::exists(fs::status(path, ec))) return {};
    ec.clear();
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(fmt::format(kCannotCreate, dir, ec.message()));
    return {};
}

Result update_gitignore(const fs::path& root) {
    const fs::path path = root / ".gitignore";
    auto existing = read_if_exists(path);
    if (!existing) return std::unexpected(existing.error());
    std::string text = existing->value_or(std::string());
    const std::string original = text;

    auto has_line = [&](std::string_view wanted) {
        std::string_view rest = text;
        for (;;) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            const auto b = line.find_first_not_of(" \t\r\f\v");
            if (b != std::string_view::npos) {
                line = line.substr(b, line.find_last_not_of(" \t\r\f\v") - b + 1);
                if (line == wanted) return true;
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return false;
    };
    for (std::string_view entry : {std::string_view(".env"), std::string_view(".velk/")}) {
        if (has_line(entry)) continue;
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += entry;
        text += '\n';
    }
    if (text == original) return {};
    return write_file(path, text);
}

Result init_default_project(const fs::path& root, std::string_view name, std::ostream& out) {
    using namespace init_text;
    std::string agent(kDefaultAgentHead);
    agent += yaml_double_quoted_body(name);
    agent += kDefaultAgentTail;
    const std::vector<FileSpec> files = {
        {"project.yml", project_yml(kDefaultProjectHead, name, kDefaultProjectTail)},
        {"agents/default.yml", std::move(agent)},
        {"pipelines/main.yml", std::string(kDefaultPipeline)},
        {"tools/web_search.yml", std::string(kWebSearchTool)},
        {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
    };
    if (auto r = write_files(root, files); !r) return r;
    print_summary(out, fmt::format("Initialized velk project '{}'", name), kDefaultSummary);
    return {};
}

Result init_mcp_example(const fs::path& root, std::string_view name, std::ostream& out) {
    using namespace init_text;
    if (auto r = ensure_dir(root, "sandbox"); !r) return r;
    const std::vector<FileSpec> files = {
        {"project.yml", project_yml(kMcpProjectHead, name, kMcpProjectTail)},
        {"agents/default.yml", std::string(kMcpAgent)},
        {"pipelines/main.yml", std::string(kMcpPipeline)},
        {"sandbox/README.md", std::string(kMcpSandboxReadme)},
    };
    if (auto r = write_files(root, files); !r) return r;
    print_summary(out, fmt::format("Initialized velk project '{}' with MCP example", name),
                  kMcpSummary);
    return {};
}

Result init_research_example(const fs::path& root, std::string_view name, std::ostream& out) {
    using namespace init_text;
    for (std::string_view dir : {"output", "memory"})
        if (auto r = ensure_dir(root, dir); !r) return r;
    const std::vector<FileSpec> files = {
        {"project.yml", project_yml(kResearchProjectHead, name, kResearchProjectTail)},
        {"agents/researcher.yml", std::string(kResearcherAgent)},
        {"agents/writer.yml", std::string(kWriterAgent)},
        {"pipelines/research.yml", std::string(kResearchPipeline)},
        {"tools/web_search.yml", std::string(kWebSearchTool)},
        {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
    };
    if (auto r = write_files(root, files); !r) return r;
    print_summary(out, fmt::format("Initialized velk project '{}' with research example", name),
                  kResearchSummary);
    return {};
}

Result init_telegram_example(const fs::path& root, std::string_view name, std::ostream& out) {
    using namespace init_text;
    const std::vector<FileSpec> files = {
        {"project.yml", project_yml(kTelegramProjectHead, name, kTelegramProjectTail)},
        {"agents/assistant.yml", std::string(kAssistantAgent)},
        {"agents/reviewer.yml", std::string(kReviewerAgent)},
        {"pipelines/chat.yml", std::string(kChatPipeline)},
        {"tools/web_search.yml", std::string(kWebSearchTool)},
        {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
        {"tools/broadcast.yml", std::string(kBroadcastTool)},
        {".env.example", std::string(kTelegramEnvExample)},
    };
    if (auto r = write_files(root, files); !r) return r;
    if (auto r = update_gitignore(root); !r) return r;
    print_summary(out, fmt::format("Initialized velk project '{}' with telegram example", name),
                  kTelegramSummary);
    return {};
}

Result init_project_in(const fs::path& root, const InitRequest& request, std::ostream& out) {
    if (request.example &&
        std::find(kExamples.begin(), kExamples.end(), *request.example) == kExamples.end()) {
        return std::unexpected(
            fmt::format(kUnknownExample, *request.example, fmt::join(kExamples, ", ")));
    }
    // The name lands in UTF-8 files; bytes that are not UTF-8 are replaced.
    const std::string name =
        request.name ? core::to_utf8_lossy(*request.name) : default_name_for(root);

    // Anything there counts, a dangling symbolic link included: writing
    // through one would create a file elsewhere.
    std::error_code ec;
    if (fs::symlink_status(root / "project.yml", ec).type() != fs::file_type::not_found &&
        !(ec && ec != std::errc::no_such_file_or_directory)) {
        return std::unexpected(std::string(kAlreadyProject));
    }

    for (std::string_view dir : kStandardDirs)
        if (auto r = ensure_dir(root, dir); !r) return r;

    if (!request.example) return init_default_project(root, name, out);
    if (*request.example == "mcp") return init_mcp_example(root, name, out);
    if (*request.example == "research") return init_research_example(root, name, out);
    return init_telegram_example(root, name, out);
}

Result init_project(const InitRequest& request, std::ostream& out) {
    if (request.example &&
        std::find(kExamples.begin(), kExamples.end(), *request.example) == kExamples.end()) {
        return std::unexpected(
            fmt::format(kUnknownExample, *request.example, fmt::join(kExamples, ", ")));
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(fmt::format(kNoCwd, ec.message()));
    return init_project_in(cwd, request, out);
}

}  // namespace velk::cli
