/*
 * Tables of what well-known programs do with their words: whether they make names or links, which
 * options they take, whether they read names from a list or their input, and whether and where
 * they start another command. A caller looks a program up with program_facts, then hands its row
 * and the command's words to read_program_options, which picks the walking rules from the row's
 * option style. Each option found comes back as an OptionRead, asked with may_have and turned into
 * its value by option_value_word. The option tables are constants that the rows point into, so
 * nothing here is copied per lookup or changed at run time. A second table at the end lists the
 * variables that steer the shell, matched by whole name or by prefix.
 */
#include "policy/program_table.hpp"

#include <algorithm>
#include <array>

namespace velk::policy {
namespace {

using R = OptionRole;
using T = Takes;

// A short name of 0 marks an option with only a long spelling, and an empty long name one with
// only a letter. One entry has one Takes for both spellings, so an option whose letter and long
// name differ in that needs two entries.
constexpr ProgramOption flag(char s, std::string_view l, R role = R::None) { return {s, l, T::Nothing, role}; }
// A value may be glued on (-C/srv, --directory=/srv) or be the next word (-C /srv);
// read_program_options then skips that word, so it is not read as an option or as the first
// operand.
constexpr ProgramOption value(char s, std::string_view l, R role = R::None) { return {s, l, T::Value, role}; }
// The value counts only when glued on, as in --backup=t or -j4. The next word is left alone,
// because it may as well be an operand or the launched command.
constexpr ProgramOption optional(char s, std::string_view l, R role = R::None) {
  return {s, l, T::OptionalValue, role};
}

// GNU tar's options (bsdtar reads the same names, and a few of its own).
constexpr auto kTarOptions = std::to_array<ProgramOption>({
    flag('A', "catenate"), flag(0, "concatenate"), flag('c', "create"), flag(0, "delete"), flag('d', "diff"),
    flag(0, "compare"), flag('x', "extract", R::MakesLinks), flag(0, "get", R::MakesLinks), flag('t', "list"),
    flag(0, "test-label"), flag('r', "append"), flag('u', "update"), flag(0, "check-device"),
    flag(0, "no-check-device"), value('C', "directory", R::Directory), value(0, "exclude"),
    flag(0, "exclude-backups"), flag(0, "exclude-caches"), flag(0, "exclude-caches-all"),
    flag(0, "exclude-caches-under"), value('X', "exclude-from"), value(0, "exclude-ignore"),
    value(0, "exclude-ignore-recursive"), value(0, "exclude-tag"), value(0, "exclude-tag-all"),
    value(0, "exclude-tag-under"), flag(0, "exclude-vcs"), flag(0, "exclude-vcs-ignores"), value('f', "file"),
    value('T', "files-from", R::NamesFrom), flag(0, "force-local"), value('H', "format"), value(0, "group"),
    value(0, "group-map"), flag('z', "gzip"), flag(0, "gunzip"), flag(0, "ungzip"), flag('j', "bzip2"),
    flag('J', "xz"), flag(0, "lzip"), flag(0, "lzma"), flag(0, "lzop"), flag(0, "zstd"), flag('Z', "compress"),
    flag(0, "uncompress"), flag('a', "auto-compress"), flag(0, "no-auto-compress"),
    value('I', "use-compress-program"), flag('i', "ignore-zeros"), flag(0, "ignore-failed-read"),
    flag(0, "ignore-command-error"), flag(0, "no-ignore-command-error"), flag(0, "ignore-case"),
    flag(0, "no-ignore-case"), flag('G', "incremental"), value('g', "listed-incremental"), value(0, "level"),
    value('F', "info-script"), value(0, "new-volume-script"), flag('k', "keep-old-files"),
    flag(0, "keep-newer-files"), flag(0, "keep-directory-symlink"), flag(0, "skip-old-files"), flag(0, "overwrite"),
    flag(0, "overwrite-dir"), flag(0, "no-overwrite-dir"), flag('U', "unlink-first"), flag(0, "recursive-unlink"),
    flag(0, "remove-files"), value('V', "label"), value(0, "mode"), value(0, "mtime"), flag(0, "clamp-mtime"),
    value('N', "newer"), value(0, "after-date"), value(0, "newer-mtime"), flag(0, "no-recursion"),
    flag(0, "recursion"), flag(0, "null"), flag(0, "no-null"), flag(0, "numeric-owner"), value(0, "owner"),
    value(0, "owner-map"), flag(0, "one-file-system"), optional(0, "one-top-level"), flag('P', "absolute-names"),
    flag(0, "preserve"), flag('p', "preserve-permissions"), flag(0, "same-permissions"),
    flag(0, "no-same-permissions"), flag('s', "preserve-order"), flag(0, "same-order"), flag(0, "same-owner"),
    flag(0, "no-same-owner"), flag('S', "sparse"), value(0, "sparse-version"), value('K', "starting-file"),
    value(0, "strip-components"), value(0, "suffix"), value(0, "to-command"), flag('O', "to-stdout"),
    optional(0, "totals"), value(0, "transform"), value(0, "xform"), flag(0, "unquote"), flag(0, "no-unquote"),
    flag(0, "utc"), flag('v', "verbose"), flag('W', "verify"), value(0, "volno-file"), flag(0, "wildcards"),
    flag(0, "no-wildcards"), flag(0, "wildcards-match-slash"), flag(0, "no-wildcards-match-slash"),
    flag(0, "anchored"), flag(0, "no-anchored"), optional(0, "backup"), flag('R', "block-number"),
    value('b', "blocking-factor"), value(0, "record-size"), optional(0, "checkpoint"),
    value(0, "checkpoint-action"), flag('h', "dereference"), flag(0, "hard-dereference"),
    flag(0, "delay-directory-restore"), flag(0, "no-delay-directory-restore"), flag(0, "full-time"),
    flag(0, "help"), flag(0, "usage"), flag(0, "version"), flag(0, "show-defaults"), flag(0, "show-omitted-dirs"),
    flag(0, "show-transformed-names"), flag(0, "show-stored-names"), value(0, "index-file"),
    flag('w', "interactive"), flag(0, "confirmation"), flag('M', "multi-volume"), value('L', "tape-length"),
    optional(0, "occurrence"), flag(0, "old-archive"), flag('o', "portability"), flag(0, "posix"),
    value(0, "pax-option"), value(0, "quote-chars"), value(0, "no-quote-chars"), value(0, "quoting-style"),
    flag('B', "read-full-records"), value(0, "rmt-command"), value(0, "rsh-command"), flag(0, "no-seek"),
    flag('n', "seek"), flag(0, "selinux"), flag(0, "no-selinux"), flag(0, "acls"), flag(0, "no-acls"),
    flag(0, "xattrs"), flag(0, "no-xattrs"), value(0, "xattrs-include"), value(0, "xattrs-exclude"),
    value(0, "warning"), flag(0, "restrict"), value(0, "hole-detection"), flag('l', "check-links"),
    optional(0, "atime-preserve"), value(0, "sort"), flag(0, "verbatim-files-from"),
    flag(0, "no-verbatim-files-from"), flag(0, "chroot"), flag(0, "insecure"), flag(0, "fast-read"),
    value(0, "include"), value(0, "options"), value(0, "passphrase"), flag(0, "lz4"), flag(0, "unlink"),
}); 

// The letters -b, -p and -u stand apart from --backup, --preserve and --update, whose value is
// optional. Were -b one entry with --backup, the cluster -bR would read R as its value, and the
// MakesLinks role of -R would be missed.
constexpr auto kCpOptions = std::to_array<ProgramOption>({
    flag('a', "archive", R::MakesLinks), flag(0, "attributes-only"), optional(0, "backup"), flag('b', ""),
    flag(0, "copy-contents"), flag('d', "", R::MakesLinks), flag(0, "debug"), flag('f', "force"),
    flag('i', "interactive"), flag('H', ""), flag('l', "link", R::MakesLinks), flag('L', "dereference"),
    flag('n', "no-clobber"), flag('P', "no-dereference", R::MakesLinks), flag('p', ""),
    optional(0, "preserve", R::MakesLinks), value(0, "no-preserve"), flag(0, "parents"),
    flag('R', "recursive", R::MakesLinks), flag('r', "", R::MakesLinks), optional(0, "reflink"),
    flag(0, "remove-destination"), value(0, "sparse"), flag(0, "strip-trailing-slashes"),
    flag('s', "symbolic-link", R::MakesLinks), value('S', "suffix"), value('t', "target-directory"),
    flag('T', "no-target-directory"), optional(0, "update"), flag('u', ""), flag('v', "verbose"),
    flag(0, "keep-directory-symlink"), flag('x', "one-file-system"), optional('Z', "context"), flag(0, "help"),
    flag(0, "version"),
});

// Only the modes that write files out, -i and -p, carry MakesLinks; -o and -t carry no role. -I
// and -O exist only as letters and take a value, so the file name behind them is not read as an
// operand.
constexpr auto kCpioOptions = std::to_array<ProgramOption>({
    flag('i', "extract", R::MakesLinks), flag('o', "create"), flag('p', "pass-through", R::MakesLinks),
    flag('t', "list"), value('D', "directory", R::Directory), value('F', "file"), value('E', "pattern-file"),
    value('H', "format"), value('C', "io-size"), value('M', "message"), value('R', "owner"), value('I', ""),
    value('O', ""), value('W', "warning"), value(0, "rsh-command"), value(0, "block-size"), flag('A', "append"),
    flag('l', "link"), flag('d', "make-directories"), flag('L', "dereference"), flag('0', "null"),
    flag(0, "quiet"), flag('a', "reset-access-time"), flag('v', "verbose"), flag('V', "dot"),
    flag('u', "unconditional"), flag('m', "preserve-modification-time"), flag('f', "nonmatching"),
    flag('n', "numeric-uid-gid"), flag('r', "rename"), flag('b', "swap"), flag('s', "swap-bytes"),
    flag('S', "swap-halfwords"), flag(0, "to-stdout"), flag(0, "only-verify-crc"), flag(0, "absolute-filenames"),
    flag(0, "no-absolute-filenames"), flag(0, "no-preserve-owner"), flag(0, "sparse"),
    flag(0, "device-independent"), flag(0, "reproducible"), flag(0, "ignore-devno"), flag(0, "renumber-inodes"),
    flag(0, "force-local"), flag(0, "help"), flag(0, "usage"), flag(0, "version"), flag('B', ""), flag('c', ""),
});

// Aliases such as --max-load or --dry-run are entries of their own beside the main name. In `make
// -j4 -C sub` the 4 is the glued value of -j and sub the value of -C, the one option here with a
// role.
constexpr auto kMakeOptions = std::to_array<ProgramOption>({
    flag('B', "always-make"), value('C', "directory", R::Directory), optional(0, "debug"),
    flag('e', "environment-overrides"), value(0, "eval"), value('f', "file"), value(0, "makefile"),
    flag('h', "help"), flag('i', "ignore-errors"), value('I', "include-dir"), optional('j', "jobs"),
    value(0, "jobserver-auth"), value(0, "jobserver-style"), flag('k', "keep-going"),
    optional('l', "load-average"), optional(0, "max-load"), flag('L', "check-symlink-times"),
    flag('n', "just-print"), flag(0, "dry-run"), flag(0, "recon"), value('o', "old-file"), value(0, "assume-old"),
    optional('O', "output-sync"), flag('p', "print-data-base"), flag('q', "question"),
    flag('r', "no-builtin-rules"), flag('R', "no-builtin-variables"), optional(0, "shuffle"), flag('s', "silent"),
    flag(0, "quiet"), flag(0, "no-silent"), flag('S', "no-keep-going"), flag(0, "stop"), flag('t', "touch"),
    flag(0, "trace"), flag('v', "version"), flag('w', "print-directory"), flag(0, "no-print-directory"),
    value('W', "what-if"), value(0, "new-file"), value(0, "assume-new"), flag(0, "warn-undefined-variables"),
});

// Nearly all of these are bare letters. In `ninja -t clean -C out` the word clean goes to -t and
// out to -C, which names the directory.
constexpr auto kNinjaOptions = std::to_array<ProgramOption>({
    value('C', "", R::Directory), value('f', ""), value('j', ""), value('k', ""), value('l', ""), value('t', ""),
    value('d', ""), value('w', ""), flag('n', ""), flag('v', "verbose"), flag(0, "quiet"), flag(0, "version"),
    flag('h', ""),
});

// Read only up to the subcommand: in `git -C sub log -C` the second -C belongs to log and is not
// taken for a directory. The value options must be listed for the same reason: if -c took nothing,
// the setting after it in `git -c a.b=c -C sub log` would count as the first operand and end the
// reading before -C.
constexpr auto kGitOptions = std::to_array<ProgramOption>({
    value('C', "", R::Directory), value('c', ""), value(0, "git-dir"), value(0, "work-tree"),
    value(0, "namespace"), optional(0, "exec-path"), value(0, "config-env"), value(0, "super-prefix"),
    value(0, "list-cmds"), flag('p', "paginate"), flag('P', "no-pager"), flag(0, "bare"),
    flag(0, "no-replace-objects"), flag(0, "literal-pathspecs"), flag(0, "glob-pathspecs"),
    flag(0, "noglob-pathspecs"), flag(0, "icase-pathspecs"), flag(0, "no-optional-locks"), flag(0, "help"),
    flag(0, "version"), flag(0, "html-path"), flag(0, "man-path"), flag(0, "info-path"),
});

// The value letters also decide where a cluster ends: in `patch -Np1 -d src`, N is a flag, p takes
// the glued 1, and -d then takes src as the directory.
constexpr auto kPatchOptions = std::to_array<ProgramOption>({
    value('d', "directory", R::Directory), value('p', "strip"), value('D', "ifdef"), value('i', "input"),
    value('o', "output"), value('B', "prefix"), value('r', "reject-file"), value('V', "version-control"),
    value('Y', "basename-prefix"), value('z', "suffix"), value('g', "get"), value('F', "fuzz"),
    flag('b', "backup"), flag(0, "backup-if-mismatch"), flag(0, "no-backup-if-mismatch"), flag('c', "context"),
    flag('e', "ed"), flag('E', "remove-empty-files"), flag('f', "force"), flag('l', "ignore-whitespace"),
    optional(0, "merge"), flag('n', "normal"), flag('N', "forward"), flag('R', "reverse"), flag('s', "quiet"),
    flag(0, "silent"), flag('t', "batch"), flag('T', "set-time"), flag('u', "unified"), flag('v', ""),
    flag(0, "version"), flag('Z', "set-utc"), flag(0, "dry-run"), flag(0, "posix"), flag(0, "verbose"),
    value(0, "quoting-style"), value(0, "reject-format"), value(0, "read-only"), flag(0, "follow-symlinks"),
    flag(0, "help"), flag('x', ""),
});

// Not a full list: many plain flags are absent, which the reader tolerates by skipping letters it
// does not find. In `rsync -ave ssh` the letters a and v yield nothing and e takes ssh. An absent
// option that takes a value would be different, since its value would then be read as a word of
// its own.
constexpr auto kRsyncOptions = std::to_array<ProgramOption>({
    value(0, "files-from", R::NamesFrom), flag('0', "from0"), value('f', "filter"), value(0, "exclude"),
    value(0, "exclude-from"), value(0, "include"), value(0, "include-from"), flag(0, "fake-super"),
    flag(0, "fsync"), flag(0, "fuzzy"), flag(0, "force"), value('e', "rsh"), value(0, "rsync-path"),
    value('T', "temp-dir"), value(0, "partial-dir"), value(0, "log-file"), value(0, "password-file"),
    value(0, "backup-dir"), value(0, "suffix"), value('B', "block-size"), value(0, "chmod"), value(0, "chown"),
    value(0, "usermap"), value(0, "groupmap"), value(0, "compare-dest"), value(0, "copy-dest"),
    value(0, "link-dest"), value(0, "max-size"), value(0, "min-size"), value(0, "bwlimit"), value(0, "timeout"),
    value(0, "contimeout"), value(0, "port"), value('M', "remote-option"), value(0, "out-format"),
    value(0, "info"), value(0, "debug"), value(0, "iconv"), value(0, "checksum-choice"),
    value(0, "compress-choice"), value(0, "compress-level"), value(0, "skip-compress"), value(0, "protocol"),
    value(0, "sockopts"), value(0, "outbuf"), value(0, "write-batch"), value(0, "only-write-batch"),
    value(0, "read-batch"), value(0, "modify-window"), value(0, "max-delete"), value(0, "stop-after"),
    value(0, "stop-at"), value(0, "mkpath"),
});

// Shared by du, sort and wc, whose other options yield no read at all. A shortened spelling such
// as --files0=list still finds --files0-from, as the only long name beginning so.
constexpr auto kFilesFromNul = std::to_array<ProgramOption>({
    value(0, "files0-from", R::NamesFrom), flag(0, "help"), flag(0, "version"),
});

// Written without its dash like the other long names, but matched under the SingleDash style, so
// it is found as -files0-from and only when spelled in full.
constexpr auto kFindOptions = std::to_array<ProgramOption>({value(0, "files0-from", R::NamesFrom)});

// -@ is a flag although it has the NamesFrom role: the names come from standard input, so there is
// no list file to take as a value.
constexpr auto kZipOptions = std::to_array<ProgramOption>({
    flag('@', "names-stdin", R::NamesFrom), value('b', "temp-path"), value('n', "suffixes"), value('t', "from-date"),
    value('P', "password"), value('Z', "compression-method"), value('s', "split-size"), value('O', "output-file"),
    value(0, "tt"),
});

// --files and --files0 name a list only when it is glued on with "="; a bare --files is read with
// has_value false. --files is matched exactly and gives one candidate, while --file is short for
// both and gives two.
constexpr auto kXzOptions = std::to_array<ProgramOption>({
    flag('z', "compress"), flag('d', "decompress"), flag(0, "uncompress"), flag('t', "test"), flag('l', "list"),
    flag('k', "keep"), flag('f', "force"), flag('c', "stdout"), flag(0, "to-stdout"), value('S', "suffix"),
    optional(0, "files", R::NamesFrom), optional(0, "files0", R::NamesFrom), value('F', "format"),
    value('C', "check"), flag(0, "ignore-check"), value(0, "block-size"), value(0, "block-list"),
    value(0, "memlimit-compress"), value(0, "memlimit-decompress"), value(0, "memlimit-mt-decompress"),
    value('M', "memlimit"), value(0, "memory"), flag(0, "no-adjust"), value('T', "threads"), flag(0, "single-stream"),
    flag(0, "no-sparse"), value(0, "flush-timeout"), flag('e', "extreme"), flag(0, "fast"), flag(0, "best"),
    optional(0, "lzma1"), optional(0, "lzma2"), optional(0, "x86"), optional(0, "arm"), optional(0, "arm64"),
    optional(0, "armthumb"), optional(0, "powerpc"), optional(0, "ia64"), optional(0, "sparc"),
    optional(0, "riscv"), optional(0, "delta"), flag('q', "quiet"), flag('v', "verbose"), flag('Q', "no-warn"),
    flag(0, "robot"), flag(0, "info-memory"), flag('h', "help"), flag('H', "long-help"), flag('V', "version"),
});

// Case matters here: -f names a list of names and carries the role, -F is only a separator. Both
// take a value, so in `file -F : -f list` the colon goes to -F and list to -f.
constexpr auto kFileOptions = std::to_array<ProgramOption>({
    value('f', "files-from", R::NamesFrom), flag('b', "brief"), flag('c', "checking-printout"),
    value('e', "exclude"), value(0, "exclude-quiet"), value('F', "separator"), flag('i', "mime"),
    flag(0, "mime-type"), flag(0, "mime-encoding"), flag('k', "keep-going"), flag('l', "list"),
    flag('L', "dereference"), flag('h', "no-dereference"), flag('N', "no-pad"), flag('0', "print0"),
    flag('p', "preserve-date"), flag('r', "raw"), flag('s', "special-files"), flag('S', "no-sandbox"),
    flag('z', "uncompress"), flag('Z', "uncompress-noreport"), flag(0, "extension"), flag(0, "apple"),
    value('m', "magic-file"), value('P', "parameter"), flag(0, "help"), flag('v', "version"),
});

// The launchers whose options the prefix reading reads: their options live
// here, how each hands over its command in command_reading.
constexpr auto kXargsOptions = std::to_array<ProgramOption>({
    flag('0', "null"), value('a', "arg-file", R::NamesFrom), value('d', "delimiter", R::NamesDelimiter),
    value('E', ""), optional('e', "eof"), value('I', ""), optional('i', "replace"), value('L', ""),
    optional('l', "max-lines"), value('n', "max-args"), flag('o', "open-tty"), flag('p', "interactive"),
    flag('r', "no-run-if-empty"), value('s', "max-chars"), flag(0, "show-limits"), flag('t', "verbose"),
    flag('x', "exit"), value('P', "max-procs"), value(0, "process-slot-var"), flag(0, "help"), flag(0, "version"),
});

// An alias needs its role repeated: --workdir and --wd both say Directory, and dropping it from
// one would hide the directory when that spelling is used. The reading ends at the first operand,
// where the launched command begins.
constexpr auto kParallelOptions = std::to_array<ProgramOption>({
    value('a', "arg-file", R::NamesFrom), value(0, "arg-file-sep"), value(0, "arg-sep"), value(0, "basefile"),
    value(0, "bf"), value(0, "block"), value(0, "block-size"), value('C', "colsep"), value(0, "delay"),
    value('d', "delimiter", R::NamesDelimiter), value(0, "env"), value(0, "halt"), value(0, "halt-on-error"),
    value(0, "header"), value('j', "jobs"), value(0, "joblog"), value(0, "load"), value('N', "max-args"),
    value('s', "max-chars"), value('P', "max-procs"), value(0, "max-replace-args"), value(0, "memfree"),
    value(0, "nice"), value('J', "profile"), value(0, "results"), value(0, "res"), value(0, "retries"),
    value(0, "return"), value(0, "sshdelay"), value('S', "sshlogin"), value(0, "sshloginfile"), value(0, "slf"),
    value(0, "tagstring"), value(0, "tmpdir"), value(0, "timeout"), value(0, "transferfile"), value(0, "tf"),
    value(0, "workdir", R::Directory), value(0, "wd", R::Directory), value(0, "termseq"), value(0, "limit"),
    value('I', ""), optional('i', "replace"), optional('E', "eof"), value('L', ""), optional('l', "max-lines"),
    value('n', ""), value('W', ""), flag(0, "eta"), flag(0, "csv"), flag(0, "files"), flag(0, "group"),
    flag('k', "keep-order"), flag(0, "line-buffer"), flag(0, "lb"), flag('0', "null"), flag('r', "no-run-if-empty"),
    flag(0, "pipe"), flag(0, "pipepart"), flag(0, "progress"), flag(0, "bar"), flag('q', "quote"), flag(0, "shuf"),
    flag('u', "ungroup"), flag('v', "verbose"), flag(0, "dry-run"), flag(0, "xargs"), flag(0, "xapply"),
    flag(0, "link"), flag(0, "tag"), flag(0, "will-cite"), flag(0, "citation"), flag(0, "help"),
    flag(0, "version"), flag('m', ""), flag('X', ""), flag('x', ""), flag('t', ""), flag('p', ""), flag('g', ""),
    flag('h', ""), flag('V', ""),
});

// The reading ends at the first operand, which may be an assignment: `env -C /srv A=1 make` gives
// -C with /srv and stops at A=1. The signal options take only a glued value, so a bare
// --ignore-signal does not swallow the command after it.
constexpr auto kEnvOptions = std::to_array<ProgramOption>({
    flag('i', "ignore-environment"), flag('0', "null"), value('u', "unset"), value('C', "chdir", R::Directory),
    value('S', "split-string"), optional(0, "block-signal"), optional(0, "default-signal"),
    optional(0, "ignore-signal"), flag(0, "list-signal-handling"), flag('v', "debug"), value('a', "argv0"),
    flag(0, "help"), flag(0, "version"),
});

// The same letter differs between programs, so tables cannot be shared freely: -C is a number of a
// file descriptor here and a directory for env, while sudo's directory is -D. In `sudo -u root -D
// /srv make`, -u has to take root, or root would be the first operand and -D would go unread.
constexpr auto kSudoOptions = std::to_array<ProgramOption>({
    flag('A', "askpass"), flag('b', "background"), flag('B', "bell"), value('C', "close-from"),
    value('D', "chdir", R::Directory), flag('E', "preserve-env"), flag('e', "edit"), value('g', "group"),
    flag('H', "set-home"), value('h', "host"), flag('i', "login"), flag('K', "remove-timestamp"),
    flag('k', "reset-timestamp"), flag('l', "list"), flag('n', "non-interactive"), flag('P', "preserve-groups"),
    value('p', "prompt"), value('R', "chroot"), value('r', "role"), flag('S', "stdin"), flag('s', "shell"),
    value('t', "type"), value('T', "command-timeout"), value('U', "other-user"), value('u', "user"),
    flag('v', "validate"), flag(0, "help"), flag('V', "version"),
});

// Both -R and -w say Directory, as either changes where the command starts; lower-case -r is a
// plain flag here, unlike nsenter's. The namespace options never take the next word, so in
// `unshare -m make` make stays the command.
constexpr auto kUnshareOptions = std::to_array<ProgramOption>({
    optional('m', "mount"), optional('u', "uts"), optional('i', "ipc"), optional('n', "net"), optional('p', "pid"),
    optional('U', "user"), optional('C', "cgroup"), optional('T', "time"), flag('f', "fork"),
    optional(0, "kill-child"), optional(0, "mount-proc"), value(0, "map-user"), value(0, "map-users"),
    value(0, "map-group"), value(0, "map-groups"), flag('r', "map-root-user"), flag('c', "map-current-user"),
    flag(0, "map-auto"), value(0, "propagation"), value(0, "setgroups"), flag(0, "keep-caps"), value('S', "setuid"),
    value('G', "setgid"), value('R', "root", R::Directory), value('w', "wd", R::Directory), value(0, "monotonic"),
    value(0, "boottime"), value('l', "load-interp"), flag(0, "help"), flag(0, "version"),
});

// nsenter -w[DIR] / --wd[=DIR] (no value: the target's own directory),
// --wdns=DIR, -r[DIR] / --root[=DIR]; the namespace options take an
// optional file.
constexpr auto kNsenterOptions = std::to_array<ProgramOption>({
    flag('a', "all"), value('t', "target"), optional('m', "mount"), optional('u', "uts"), optional('i', "ipc"),
    optional('n', "net"), optional('p', "pid"), optional('C', "cgroup"), optional('U', "user"),
    optional('T', "time"), value('S', "setuid"), value('G', "setgid"), flag(0, "preserve-credentials"),
    optional('r', "root", R::Directory), optional('w', "wd", R::Directory), value('W', "wdns", R::Directory),
    flag('e', "env"), flag('F', "no-fork"), flag('Z', "follow-context"), flag(0, "user-parent"),
    flag('c', "join-cgroup"), flag(0, "keep-caps"), value('N', "net-socket"), flag('h', "help"),
    flag('V', "version"),
});

// tmux's -c DIR (new-session, new-window, split-window, respawn-pane),
// wherever it stands after the program.
constexpr auto kTmuxOptions = std::to_array<ProgramOption>({
    value('c', "", R::Directory), value('f', ""), value('L', ""), value('S', ""), value('T', ""), value('s', ""),
    value('n', ""), value('t', ""), value('e', ""), value('F', ""), value('x', ""), value('y', ""),
});

// An option missing here, such as --bind, is passed over, and so are its operands, because the Gnu
// style does not stop at operands. In `bwrap --bind /a /b --chdir /b make` the reader therefore
// still reaches --chdir and gives it /b.
constexpr auto kBwrapOptions = std::to_array<ProgramOption>({
    value(0, "chdir", R::Directory), value(0, "args"), value(0, "argv0"), value(0, "unshare-all"),
    value(0, "userns"), value(0, "userns2"), value(0, "pidns"), value(0, "uid"), value(0, "gid"),
    value(0, "hostname"), value(0, "unsetenv"), value(0, "lock-file"), value(0, "sync-fd"),
    value(0, "remount-ro"), value(0, "exec-label"), value(0, "file-label"), value(0, "proc"), value(0, "dev"),
    value(0, "tmpfs"), value(0, "mqueue"), value(0, "dir"), value(0, "seccomp"), value(0, "add-seccomp-fd"),
    value(0, "block-fd"), value(0, "userns-block-fd"), value(0, "info-fd"), value(0, "json-status-fd"),
    value(0, "cap-add"), value(0, "cap-drop"), value(0, "perms"), value(0, "size"), value(0, "chmod"),
});

// Only --working-directory carries the Directory role. -d means the caller's own directory and has
// no value, so it has no path to give and no role.
constexpr auto kSystemdRunOptions = std::to_array<ProgramOption>({
    value(0, "working-directory", R::Directory), flag('d', "same-dir"), value('u', "unit"),
    value('p', "property"), value(0, "description"), value(0, "slice"), flag(0, "slice-inherit"), flag('r', "remain-after-exit"),
    value(0, "send-sighup"), value(0, "service-type"), value(0, "uid"), value(0, "gid"), value(0, "nice"),
    value('E', "setenv"), flag('t', "pty"), flag('P', "pipe"), flag('S', "shell"), flag('q', "quiet"),
    flag('G', "collect"), flag(0, "wait"), flag(0, "user"), flag(0, "system"), flag(0, "scope"),
    value('H', "host"), value('M', "machine"), value(0, "on-active"), value(0, "on-boot"), value(0, "on-startup"),
    value(0, "on-unit-active"), value(0, "on-unit-inactive"), value(0, "on-calendar"), value(0, "on-clock-change"),
    value(0, "on-timezone-change"), value(0, "path-property"), value(0, "socket-property"),
    value(0, "timer-property"), flag(0, "no-block"), flag(0, "no-ask-password"), flag(0, "help"),
    flag(0, "version"), value(0, "expand-environment"), flag(0, "ignore-failure"), flag(0, "background"),
    flag(0, "json"),
});

// For programs that make no new names; they get no option table, so read_program_options finds no
// option in their known words.
constexpr ProgramFacts none(std::string_view name) { return {name, Makes::Nothing}; }
// For programs that create files or directories but whose options need no reading.
constexpr ProgramFacts names(std::string_view name) { return {name, Makes::Names}; }

// A program that reads names from a list option or its input.
constexpr ProgramFacts name_reader(std::string_view name, Makes makes, std::span<const ProgramOption> options,
                                   OptionStyle style = OptionStyle::Gnu) {
  ProgramFacts f{name, makes};
  // This says only that names may come from somewhere outside the words. Reading them from
  // standard input without any option is a separate mark, which from_input adds.
  f.reads_names = true;
  // The row keeps a view of the table, not a copy, so every option table must have static storage
  // and be defined before the rows that use it.
  f.options = options;
  f.style = style;
  return f;
}
// For archivers that take @LIST among their operands, as 7z and rar do. No option names the list,
// so the row has no option table and the mark alone tells a caller to look at the operands.
constexpr ProgramFacts at_lists(std::string_view name) {
  ProgramFacts f{name, Makes::Names};
  f.reads_names = true;
  f.names_at_lists = true;
  return f;
}
// For programs that read the names to work on from standard input, as in `find . | cpio -o`. afio
// and pax pass no table, so no option of theirs is ever matched by name.
constexpr ProgramFacts from_input(std::string_view name, Makes makes, std::span<const ProgramOption> options = {}) {
  ProgramFacts f = name_reader(name, makes, options);
  f.names_from_input = true;
  return f;
}
// A program with its own working-directory option.
constexpr ProgramFacts with_directory(std::string_view name, Makes makes, Launches launches,
                                      std::span<const ProgramOption> options, OptionStyle style = OptionStyle::Gnu) {
  // Filled by position: name, what it makes, whether it launches. The place where a launched
  // command runs keeps its default, since the Directory role in the table is what tells where
  // these programs work.
  ProgramFacts f{name, makes, launches};
  f.options = options;
  f.style = style;
  return f;
}
// A launcher whose command the judge does not read, run where its own
// directory option says.
constexpr ProgramFacts launcher(std::string_view name, std::span<const ProgramOption> options, OptionStyle style) {
  // The style is left to the row, as it decides whether options behind an operand are seen. tmux
  // needs the Gnu style: in `tmux new-window -c /srv` the reader passes new-window and still finds
  // -c. nsenter stops at its first operand, which is the command.
  ProgramFacts f{name, Makes::Names, Launches::Unread, NextRunsIn::DirectoryOption};
  f.options = options;
  f.style = style;
  return f;
}
// tar, gtar and bsdtar share one table and the old style, in which the first word may be a bundle
// of letters without a dash, as in `tar xf a.tar`.
constexpr ProgramFacts tar(std::string_view name) {
  ProgramFacts f = name_reader(name, Makes::LinksByOptions, kTarOptions, OptionStyle::OldStyle);
  return f;
}
// `input` sets both name marks together: true for xargs and parallel, which build commands from
// names they read, false for env, sudo and unshare, which run the command exactly as it stands in
// their words.
constexpr ProgramFacts reads_launches(std::string_view name, NextRunsIn where, std::span<const ProgramOption> options,
                                      bool input) {
  ProgramFacts f{name, Makes::Names, Launches::Read, where};
  f.reads_names = input;
  f.names_from_input = input;
  f.options = options;
  // Everything from the first operand on belongs to the launched command. With the Gnu style, `env
  // make -C sub` would give make's -C to env and place the command in sub before make moves there
  // itself.
  f.style = OptionStyle::UpToOperand;
  return f;
}

// find both reads names and launches commands, so its row starts as a name reader and is then
// completed. -execdir runs its command in the directory holding each match, a place no option
// value names, hence a kind of its own for where the command runs.
constexpr ProgramFacts find_facts() {
  ProgramFacts f = name_reader("find", Makes::Names, kFindOptions, OptionStyle::SingleDash);
  f.launches = Launches::Read;
  f.next_runs_in = NextRunsIn::EachMatchParent;
  return f;
}

// Sorted by name (checked once, below), looked up by binary search.
constexpr auto kPrograms = std::to_array<ProgramFacts>({
    at_lists("7z"),
    at_lists("7za"),
    at_lists("7zr"),
    none(":"),
    none("["),
    none("[["),
    from_input("afio", Makes::LinksByOptions),
    none("basename"),
    none("break"),
    tar("bsdtar"),
    launcher("bwrap", kBwrapOptions, OptionStyle::Gnu),
    none("cat"),
    none("cd"),
    none("chgrp"),
    none("chmod"),
    none("chown"),
    {"cmake", Makes::Names, Launches::Unread, NextRunsIn::ChdirSubcommand},
    none("cmp"),
    none("continue"),
    with_directory("cp", Makes::LinksByOptions, Launches::No, kCpOptions),
    from_input("cpio", Makes::LinksByOptions, kCpioOptions),
    none("date"),
    none("declare"),
    none("df"),
    none("diff"),
    none("dirname"),
    none("dirs"),
    name_reader("du", Makes::Nothing, kFilesFromNul),
    none("echo"),
    none("egrep"),
    reads_launches("env", NextRunsIn::DirectoryOption, kEnvOptions, false),
    none("exit"),
    none("export"),
    none("false"),
    none("fgrep"),
    name_reader("file", Makes::Names, kFileOptions),
    find_facts(),
    with_directory("git", Makes::Names, Launches::No, kGitOptions, OptionStyle::UpToOperand),
    with_directory("gmake", Makes::Names, Launches::Unread, kMakeOptions),
    none("grep"),
    tar("gtar"),
    none("hash"),
    none("head"),
    none("id"),
    none("kill"),
    none("let"),
    {"link", Makes::Links},
    {"ln", Makes::Links},
    none("local"),
    none("ls"),
    name_reader("lzma", Makes::Names, kXzOptions),
    with_directory("make", Makes::Names, Launches::Unread, kMakeOptions),
    names("mkdir"),
    {"mv", Makes::Links},
    with_directory("ninja", Makes::Names, Launches::Unread, kNinjaOptions),
    launcher("nsenter", kNsenterOptions, OptionStyle::UpToOperand),
    reads_launches("parallel", NextRunsIn::DirectoryOption, kParallelOptions, true),
    with_directory("patch", Makes::Names, Launches::No, kPatchOptions),
    from_input("pax", Makes::LinksByOptions),
    none("popd"),
    none("printf"),
    none("pushd"),
    none("pwd"),
    at_lists("rar"),
    none("read"),
    none("readlink"),
    none("readonly"),
    none("realpath"),
    none("return"),
    none("rm"),
    none("rmdir"),
    name_reader("rsync", Makes::Links, kRsyncOptions),
    none("set"),
    none("shift"),
    none("shopt"),
    none("sleep"),
    name_reader("sort", Makes::Names, kFilesFromNul),
    none("stat"),
    reads_launches("sudo", NextRunsIn::DirectoryOption, kSudoOptions, false),
    launcher("systemd-run", kSystemdRunOptions, OptionStyle::Gnu),
    none("tail"),
    tar("tar"),
    names("tee"),
    none("test"),
    launcher("tmux", kTmuxOptions, OptionStyle::Gnu),
    names("touch"),
    none("true"),
    none("type"),
    none("typeset"),
    none("uname"),
    none("unlink"),
    none("unset"),
    reads_launches("unshare", NextRunsIn::DirectoryOption, kUnshareOptions, false),
    name_reader("unxz", Makes::Names, kXzOptions),
    {"unzip", Makes::Links},
    none("wait"),
    name_reader("wc", Makes::Nothing, kFilesFromNul),
    none("which"),
    none("whoami"),
    reads_launches("xargs", NextRunsIn::Here, kXargsOptions, true),
    name_reader("xz", Makes::Names, kXzOptions),
    name_reader("xzcat", Makes::Names, kXzOptions),
    name_reader("zip", Makes::Names, kZipOptions),
});

// The comparison is strict, so a repeated name fails as well as a misplaced one. The order is by
// byte: digits, then ":", then "[", then lower-case letters, which is why 7z comes before ":" and
// "[" before afio.
constexpr bool sorted_once() {
  for (std::size_t i = 1; i < kPrograms.size(); ++i) {
    if (!(kPrograms[i - 1].name < kPrograms[i].name)) return false;
  }
  return true;
}
// Checked when compiling, because a row out of order would give no error at run time: the binary
// search could miss it, and the program would look like one the table does not know.
static_assert(sorted_once(), "the program table is sorted by name, each name once");

// Compares case-sensitively and returns the first match, so a letter should stand once in a table.
// `c` must not be the zero character, which is what long-only entries hold as their short name.
const ProgramOption* short_option(std::span<const ProgramOption> options, char c) {
  for (const ProgramOption& o : options) {
    if (o.short_name == c) return &o;
  }
  return nullptr;
}

// Copies the whole word and replaces only its text, so whatever else the word carries goes along
// with the value cut out of it.
ShellWord glued_word(const ShellWord& w, std::string text) {
  ShellWord out = w;
  out.text = std::move(text);
  return out;
}

}  // namespace

// Asks about the program's whole table, not about one command line: true means the program has
// such an option, whether or not it was given. OptionRead::may_have answers for an option actually
// read.
bool ProgramFacts::has_option_role(OptionRole role) const {
  return std::any_of(options.begin(), options.end(), [&](const ProgramOption& o) { return o.role == role; });
}

// True if at least one candidate has the role. tar's --ex could be --extract or one of the
// --exclude options, so it may make links even though that is not certain.
bool OptionRead::may_have(OptionRole role) const {
  // An empty candidate list comes only from a word not fully known before the shell runs. It could
  // turn out to be any option, so the answer is yes for every role.
  if (options.empty()) return true;
  return std::any_of(options.begin(), options.end(), [&](const ProgramOption* o) { return o->role == role; });
}

// Takes the bare program name: "/bin/tar" is not found, "tar" is. The pointer leads into the
// constant table, so it stays valid and is not to be freed; null means the table has no such
// program.
const ProgramFacts* program_facts(std::string_view base_name) {
  const auto it = std::lower_bound(kPrograms.begin(), kPrograms.end(), base_name,
                                   [](const ProgramFacts& f, std::string_view n) { return f.name < n; });
  // The search gives the first name not less than the one asked for, so equality must still be
  // checked: "gta" lands on gtar and yields null. The end test comes first, since a name sorting
  // after zip, such as "zsh", lands past the last row.
  return it != kPrograms.end() && it->name == base_name ? &*it : nullptr;
}

// Follows the GNU rule that a long option may be shortened. With tar's table, "dir" gives only
// --directory, while "di" gives both --diff and --directory. The pointers lead into `options`, so
// that table must outlive the result.
std::vector<const ProgramOption*> long_option_candidates(std::string_view key, std::span<const ProgramOption> options) {
  std::vector<const ProgramOption*> out;
  // Every name starts with an empty key, so a word like "--=x" would otherwise match all the long
  // options.
  if (key.empty()) return out;
  for (const ProgramOption& o : options) {
    // The exact match needs a full pass of its own before prefixes are tried, as the tables are
    // not in name order. In parallel's table --tagstring stands before --tag; collecting prefixes
    // at once would make --tag ambiguous with it.
    if (!o.long_name.empty() && o.long_name == key) return {&o};
  }
  for (const ProgramOption& o : options) {
    // Short-only entries are left out by the test for an empty name. More than one result means
    // the spelling is ambiguous, and it is up to the caller to weigh all of them.
    if (!o.long_name.empty() && o.long_name.starts_with(key)) out.push_back(&o);
  }
  return out;
}

// Walks `words` from index `from`, which should be the first word after the program, and returns
// the options in the order they stand. Word indexes in the result count from the start of `words`,
// not from `from`. A glued value is stored as text, any other as the index of its word, so
// option_value_word needs the same vector later.
std::vector<OptionRead> read_program_options(const ProgramFacts& facts, const std::vector<ShellWord>& words,
                                             std::size_t from) {
  std::vector<OptionRead> out;
  const std::span<const ProgramOption> options = facts.options;
  // Values of an old-style bundle follow it in order.
  std::vector<std::size_t> pending;  // indexes in `out`
  for (std::size_t k = from; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    // This comes before every other test, because a word owed to an old-style bundle is a value
    // whatever it looks like, even "--" or one not yet known. In `tar xfC a.tar /srv` f and C
    // wait: a.tar goes to f, then /srv to C.
    if (!pending.empty()) {
      OptionRead& o = out[pending.front()];
      pending.erase(pending.begin());
      o.has_value = true;
      o.value_word = k;
      continue;
    }
    const std::string& t = w.text;
    if (w.unknown()) {
      // An option may hide in it, or the old style's bundle.
      if (t.starts_with('-') || (facts.style == OptionStyle::OldStyle && k == from)) {
        // No candidates are recorded, which may_have reads as possibly any option. The word index
        // lets the caller find the word it came from.
        out.push_back({{}, k});
        continue;
      }
      // An unknown word whose text does not begin with a dash is handled like an operand: it ends
      // the reading where the style stops at operands and is passed over elsewhere.
      if (facts.style == OptionStyle::UpToOperand) break;
      continue;
    }
    // Ends the options in every style. A "--" that follows an option needing a value does not get
    // here, since it has already been taken as that value.
    if (t == "--") break;
    // Only the first word can be a bundle, and only without a dash; `tar -xf` goes through the
    // cluster reading below instead. An empty first word is no bundle and falls through to the
    // operand test.
    if (facts.style == OptionStyle::OldStyle && k == from && !t.empty() && t[0] != '-') {
      for (char c : t) {
        const ProgramOption* o = short_option(options, c);
        if (!o) continue;
        out.push_back({{o}, k});
        // An index is kept and not a pointer, because later letters of the bundle push into `out`
        // and may move its elements. The queue is emptied from the front, so values go to the
        // letters in the order they were written.
        if (o->takes == Takes::Value) pending.push_back(out.size() - 1);
      }
      continue;
    }
    // A lone "-" is an operand, by custom standard input or output, and so is an empty word.
    // Except where the style stops here, the walk goes on, as GNU programs accept options after
    // operands: `cp a b -R` still yields -R.
    if (t.size() < 2 || t[0] != '-') {
      if (facts.style == OptionStyle::UpToOperand) break;
      continue;
    }
    // The whole word after one dash is the name, with no clusters, no shortened forms and no "=".
    // Without this branch, -files0-from would be taken apart as a cluster of letters.
    if (facts.style == OptionStyle::SingleDash) {
      const std::string_view name = std::string_view(t).substr(1);
      for (const ProgramOption& o : options) {
        if (o.long_name != name) continue;
        OptionRead read{{&o}, k};
        if (o.takes == Takes::Value && k + 1 < words.size()) {
          read.has_value = true;
          // Moving `k` along skips the value in the outer loop, so a value that looks like an
          // option is not read as one. An option standing last finds no word and keeps has_value
          // false.
          read.value_word = ++k;
        }
        out.push_back(std::move(read));
        break;
      }
      continue;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      // In "--directory=/srv" the "=" is at index 11, so the key is the 9 characters from index 2.
      // Only the first "=" splits, so a value may hold more of them: "--transform=s=a=b=" has the
      // value "s=a=b=".
      const std::string_view key = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::vector<const ProgramOption*> found = long_option_candidates(key, options);
      if (found.empty()) continue;  // an option the program does not have: it refuses to run
      OptionRead read{std::move(found), k};
      const bool takes_next = std::any_of(read.options.begin(), read.options.end(),
                                          [](const ProgramOption* o) { return o->takes == Takes::Value; });
      // A glued value is recorded whatever the candidates take, even when there are several, since
      // the text is there to be judged. "--files=" counts as having a value, an empty one.
      if (eq != std::string::npos) {
        read.has_value = true;
        read.glued = true;
        read.value_text = t.substr(eq + 1);
      } else if (read.options.size() == 1 && takes_next && k + 1 < words.size()) {
        read.has_value = true;
        read.value_word = ++k;
      }
      out.push_back(std::move(read));
      continue;
    }
    // A cluster of short options; one that takes a value ends it.
    for (std::size_t c = 1; c < t.size(); ++c) {
      // Each letter gives its own OptionRead with the same word index. `tar -xzf a.tar` gives x
      // and z as flags, then f with the next word as its value.
      const ProgramOption* o = short_option(options, t[c]);
      // A letter the table lacks is skipped, not treated as an error, so the letters behind it are
      // still read; the shorter tables depend on this.
      if (!o) continue;
      OptionRead read{{o}, k};
      if (o->takes == Takes::Nothing) {
        out.push_back(std::move(read));
        continue;
      }
      // The rest of the word is the value, for required and optional values alike: in "-xC/srv" x
      // is a flag and C gets "/srv". The loop must end here, or the letters of the path would be
      // read as options.
      if (c + 1 < t.size()) {
        read.has_value = true;
        read.glued = true;
        read.value_text = t.substr(c + 1);
      } else if (o->takes == Takes::Value && k + 1 < words.size()) {
        read.has_value = true;
        read.value_word = ++k;
      }
      out.push_back(std::move(read));
      break;
    }
  }
  // Letters of an old-style bundle still waiting when the words run out are returned too, with
  // has_value false.
  return out;
}

// To be called only for a read with has_value set and with the vector that read_program_options
// walked; otherwise value_word does not point at a value. For a glued value the option's own word
// is copied with its text cut down, so "-C/srv" becomes "/srv" and keeps the rest of what the word
// carries.
ShellWord option_value_word(const OptionRead& o, const std::vector<ShellWord>& words) {
  if (!o.glued) return words[o.value_word];
  return glued_word(words[o.word], o.value_text);
}

namespace {

// `compared`: the state report compares it with the shell's start; the
// others the shell moves itself (PWD), the judge follows (CDPATH) or the
// report reads otherwise (SHELLOPTS), or they change no word a judged
// command holds.
constexpr auto kSteering = std::to_array<SteeringVariable>({
    {"IFS", false, true}, {"HOME", false, true}, {"GLOBIGNORE", false, true}, {"EXECIGNORE", false, true},
    {"POSIXLY_CORRECT", false, true}, {"ENV", false, true}, {"BASH_ENV", false, true}, {"FCEDIT", false, true},
    {"PROMPT_COMMAND", false, true}, {"TMOUT", false, true}, {"GLOBSORT", false, true}, {"LD_PRELOAD", false, true},
    {"LD_LIBRARY_PATH", false, true}, {"LD_AUDIT", false, true}, {"BASH_COMPAT", false, true},
    {"BASH_XTRACEFD", false, true}, {"BASH_LOADABLES_PATH", false, true}, {"PS0", false, true},
    {"PS1", false, true}, {"PS2", false, true}, {"PS4", false, true},
    {"CDPATH"}, {"OLDPWD"}, {"PWD"}, {"SHELLOPTS"}, {"SHELL"}, {"TMPDIR"}, {"INPUTRC"}, {"MAIL"}, {"MAILPATH"},
    // Families: every name that begins so.
    {"LD_", true}, {"BASH", true}, {"PS", true}, {"LC_", true}, {"LANG", true}, {"HIST", true}, {"COMP", true},
    {"FUNCNEST", true},
});

}  // namespace

// A view of the constant table, valid for the whole run. It holds both single names and families,
// so a caller going through it must look at `family` before taking an entry for the name of a
// variable.
std::span<const SteeringVariable> steering_variables() { return kSteering; }

// Names are compared case-sensitively. HISTFILE and LANGUAGE match through the HIST and LANG
// families, while HOME matches only as the whole name, so HOMEDIR does not. LD_PRELOAD is covered
// by its family too; its own entry is there to carry the `compared` mark, and removing it would
// not change the answer here.
bool is_steering_variable(std::string_view name) {
  return std::any_of(kSteering.begin(), kSteering.end(), [&](const SteeringVariable& v) {
    return v.family ? name.starts_with(v.name) : name == v.name;
  });
}

}  // namespace velk::policy
