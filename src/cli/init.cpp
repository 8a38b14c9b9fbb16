#include "cli/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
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

// What init refuses with when something is where the scaffold would put a
// file or a folder; nothing is written then.
constexpr std::string_view kInTheWay =
    "nothing was written: velk init replaces no file, and these are in the way: {}; "
    "move them aside and run `velk init` again";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads a whole file; a missing file yields nullopt, any other failure an error.
std::expected<std::optional<std::string>, std::string> read_if_exists(const fs::path& path) {
    auto text = core::read_file(path);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(fmt::format(kCannotRead, path.string(), text.error().message()));
}

// Writes all of `text` to `fd`; the errno of a failed write, else 0.
int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

struct FileSpec {
    std::string_view relative;  // "name" or "folder/name"
    std::string text;
};

// One scaffold: the folders it needs besides the standard ones, its files
// in writing order, whether it adds to .gitignore, and what it prints.
struct Scaffold {
    std::vector<std::string_view> extra_dirs;
    std::vector<FileSpec> files;
    bool gitignore = false;
    std::string headline;
    std::string_view summary;
};

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The lines ".env" and ".velk/" that root/.gitignore lacks, as the text to
// add at its end (empty when it has both). A file that exists but cannot be
// read is an error.
std::expected<std::string, std::string> gitignore_addition(const fs::path& root) {
    auto existing = read_if_exists(root / ".gitignore");
    if (!existing) return std::unexpected(existing.error());
    const std::string text = existing->value_or(std::string());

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
    std::string added;
    for (std::string_view entry : {std::string_view(".env"), std::string_view(".velk/")}) {
        if (has_line(entry)) continue;
        if (added.empty() && !text.empty() && text.back() != '\n') added += '\n';
        added += entry;
        added += '\n';
    }
    return added;
}

// What lstat says of root/relative: its mode, 0 when nothing is there, or
// the errno of a failure.
struct Found {
    mode_t mode = 0;
    int err = 0;
};
Found look(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return {st.st_mode, 0};
    if (errno == ENOENT) return {};
    return {0, errno};
}

// Everything in the scaffold's way: a folder it needs that is something
// else (a file, a symbolic link even to a folder), and each of its files
// that exists under any kind. Empty when the scaffold can be written whole.
std::expected<std::vector<std::string>, std::string> in_the_way(const fs::path& root,
                                                                 const std::vector<std::string_view>& dirs,
                                                                 const Scaffold& scaffold) {
    std::vector<std::string> found;
    std::vector<std::string_view> blocked;
    for (std::string_view dir : dirs) {
        const Found f = look(root / dir);
        if (f.err != 0) return std::unexpected(fmt::format(kCannotCreate, dir, errno_text(f.err)));
        if (f.mode == 0 || S_ISDIR(f.mode)) continue;
        blocked.push_back(dir);
        found.push_back(fmt::format("{}/ ({}, not a folder)", dir,
                                    S_ISLNK(f.mode) ? "a symbolic link" : S_ISREG(f.mode) ? "a file" : "a special file"));
    }
    for (const auto& file : scaffold.files) {
        const auto slash = file.relative.find('/');
        if (slash != std::string_view::npos &&
            std::find(blocked.begin(), blocked.end(), file.relative.substr(0, slash)) != blocked.end())
            continue;
        const fs::path path = root / file.relative;
        const Found f = look(path);
        if (f.err != 0) return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(f.err)));
        if (f.mode != 0) found.push_back(std::string(file.relative));
    }
    return found;
}

// Writes a scaffold that nothing is in the way of: its folders, then its
// files, each created new (never through a link, never over a file that
// appeared meanwhile), then the .gitignore addition. A failure takes back
// what this call made, so the next init meets nothing of it.
class ScaffoldWriter {
  public:
    explicit ScaffoldWriter(const fs::path& root) : root_(root) {}
    ~ScaffoldWriter() {
        if (!done_) undo();
    }

    Result open_root() {
        root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd_.fd < 0) return std::unexpected(fmt::format(kNoCwd, errno_text(errno)));
        return {};
    }

    Result make_dir(std::string_view dir) {
        const std::string name(dir);
        if (::mkdirat(root_fd_.fd, name.c_str(), 0777) == 0) {
            made_dirs_.push_back(name);
            return {};
        }
        const int err = errno;
        // Left alone when it is a folder already (the check looked at it).
        struct stat st {};
        if (err == EEXIST && ::fstatat(root_fd_.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(fmt::format(kCannotCreate, dir, errno_text(err)));
    }

    Result write_new(std::string_view relative, std::string_view text) {
        const fs::path path = root_ / relative;
        auto fail = [&](int err) { return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(err))); };
        const auto slash = relative.find('/');
        Fd dir;
        int at = root_fd_.fd;
        std::string leaf(relative);
        if (slash != std::string_view::npos) {
            const std::string folder(relative.substr(0, slash));
            dir = Fd(::openat(root_fd_.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.fd < 0) return fail(errno);
            at = dir.fd;
            leaf = std::string(relative.substr(slash + 1));
        }
        Fd file(::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.fd < 0) return fail(errno);
        made_files_.push_back(std::string(relative));
        if (const int err = write_all(file.fd, text); err != 0) return fail(err);
        const int fd = std::exchange(file.fd, -1);
        if (::close(fd) != 0) return fail(errno);
        return {};
    }

    // Adds `added` at the end of .gitignore (made when missing); the bytes
    // already there stay as they are.
    Result append_gitignore(std::string_view added) {
        if (added.empty()) return {};
        const fs::path path = root_ / ".gitignore";
        Fd file(::openat(root_fd_.fd, ".gitignore", O_WRONLY | O_APPEND | O_CLOEXEC));
        if (file.fd < 0 && errno == ENOENT) return write_new(".gitignore", added);
        if (file.fd < 0) return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(errno)));
        struct stat st {};
        const bool sized = ::fstat(file.fd, &st) == 0;
        if (const int err = write_all(file.fd, added); err != 0) {
            if (sized) (void)::ftruncate(file.fd, st.st_size);  // a part added is taken back
            return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(err)));
        }
        const int fd = std::exchange(file.fd, -1);
        if (::close(fd) != 0) return std::unexpected(fmt::format(kCannotWrite, path.string(), errno_text(errno)));
        return {};
    }

    void keep() { done_ = true; }

  private:
    void undo() {
        if (root_fd_.fd < 0) return;
        for (auto it = made_files_.rbegin(); it != made_files_.rend(); ++it)
            (void)::unlinkat(root_fd_.fd, it->c_str(), 0);
        for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it)
            (void)::unlinkat(root_fd_.fd, it->c_str(), AT_REMOVEDIR);
    }

    fs::path root_;
    Fd root_fd_;
    std::vector<std::string> made_dirs_;
    std::vector<std::string> made_files_;
    bool done_ = false;
};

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

Result update_gitignore(const fs::path& root) {
    auto added = gitignore_addition(root);
    if (!added) return std::unexpected(added.error());
    ScaffoldWriter writer(root);
    if (auto r = writer.open_root(); !r) return r;
    if (auto r = writer.append_gitignore(*added); !r) return r;
    writer.keep();
    return {};
}

namespace {

Scaffold default_scaffold(std::string_view name) {
    using namespace init_text;
    std::string agent(kDefaultAgentHead);
    agent += yaml_double_quoted_body(name);
    agent += kDefaultAgentTail;
    Scaffold s;
    s.files = {
        {"project.yml", project_yml(kDefaultProjectHead, name, kDefaultProjectTail)},
        {"agents/default.yml", std::move(agent)},
        {"pipelines/main.yml", std::string(kDefaultPipeline)},
        {"tools/web_search.yml", std::string(kWebSearchTool)},
        {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
    };
    s.headline = fmt::format("Initialized velk project '{}'", name);
    s.summary = kDefaultSummary;
    return s;
}

Scaffold mcp_scaffold(std::string_view name) {
    using namespace init_text;
    Scaffold s;
    s.extra_dirs = {"sandbox"};
    s.files = {
        {"project.yml", project_yml(kMcpProjectHead, name, kMcpProjectTail)},
        {"agents/default.yml", std::string(kMcpAgent)},
        {"pipelines/main.yml", std::string(kMcpPipeline)},
        {"sandbox/README.md", std::string(kMcpSandboxReadme)},
    };
    s.headline = fmt::format("Initialized velk project '{}' with MCP example", name);
    s.summary = kMcpSummary;
    return s;
}

Scaffold research_scaffold(std::string_view name) {
    using namespace init_text;
    Scaffold s;
    s.extra_dirs = {"output", "memory"};
    s.files = {
        {"project.yml", project_yml(kResearchProjectHead, name, kResearchProjectTail)},
        {"agents/researcher.yml", std::string(kResearcherAgent)},
        {"agents/writer.yml", std::string(kWriterAgent)},
        {"pipelines/research.yml", std::string(kResearchPipeline)},
        {"tools/web_search.yml", std::string(kWebSearchTool)},
        {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
    };
    s.headline = fmt::format("Initialized velk project '{}' with research example", name);
    s.summary = kResearchSummary;
    return s;
}

Scaffold telegram_scaffold(std::string_view name) {
    using namespace init_text;
    Scaffold s;
    s.files = {
        {"project.yml", project_yml(kTelegramProjectHead, name, kTelegramProjectTail)},
        {"agents/assistant.yml", std::string(kAssistantAgent)},
        {"agents/reviewer.yml", std::string(kReviewerAgent)},
        {"pipelines/chat.yml", std::string(kChatPipeline)},
        {"tools/web_search.yml", std::string(kWebSearchTool)},
        {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
        {"tools/broadcast.yml", std::string(kBroadcastTool)},
        {".env.example", std::string(kTelegramEnvExample)},
    };
    s.gitignore = true;
    s.headline = fmt::format("Initialized velk project '{}' with telegram example", name);
    s.summary = kTelegramSummary;
    return s;
}

// Checks the whole scaffold first and writes it only when nothing is in its
// way; a failure while writing takes back what was made.
Result write_scaffold(const fs::path& root, const Scaffold& scaffold, std::ostream& out) {
    std::vector<std::string_view> dirs(kStandardDirs.begin(), kStandardDirs.end());
    dirs.insert(dirs.end(), scaffold.extra_dirs.begin(), scaffold.extra_dirs.end());
    auto blocking = in_the_way(root, dirs, scaffold);
    if (!blocking) return std::unexpected(blocking.error());
    if (!blocking->empty()) return std::unexpected(fmt::format(kInTheWay, fmt::join(*blocking, ", ")));
    std::string gitignore;
    if (scaffold.gitignore) {
        auto added = gitignore_addition(root);
        if (!added) return std::unexpected(added.error());
        gitignore = std::move(*added);
    }

    ScaffoldWriter writer(root);
    if (auto r = writer.open_root(); !r) return r;
    for (std::string_view dir : dirs)
        if (auto r = writer.make_dir(dir); !r) return r;
    for (const auto& file : scaffold.files)
        if (auto r = writer.write_new(file.relative, file.text); !r) return r;
    if (auto r = writer.append_gitignore(gitignore); !r) return r;
    writer.keep();
    print_summary(out, scaffold.headline, scaffold.summary);
    return {};
}

}  // namespace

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

    if (!request.example) return write_scaffold(root, default_scaffold(name), out);
    if (*request.example == "mcp") return write_scaffold(root, mcp_scaffold(name), out);
    if (*request.example == "research") return write_scaffold(root, research_scaffold(name), out);
    return write_scaffold(root, telegram_scaffold(name), out);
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
