/*
 * Turns the state of a work tree into a git tree object and reports what differs between two such
 * trees, by running git as a child process under a shared deadline. find_baselines picks the
 * repositories near an agent's folder and takes a first snapshot of each; diff_roots later
 * snapshots each root again and compares it with its baseline. Both rest on snapshot_tree, which
 * lists changes with git status, hashes the files and builds the tree in a throwaway index. A
 * failure travels up as an empty optional, while a path that cannot be stored is named in the
 * baseline's skipped list.
 */
#include "daemon/agents/git_snapshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <system_error>

#include "agent/env.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace yw::daemon::changes {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The uuid behind this prefix gives each snapshot its own index, so snapshots running at the same
// time do not share one.
constexpr std::string_view kIndexPrefix = "yw-index-";

// The temporary index of one snapshot, with git's lock file beside it and the files that
// hold link targets for hashing; all removed on every way out.
class TempIndex final {
 public:
  // Only a name is chosen here. Git itself creates the index when read-tree first writes to it, so
  // nothing exists on disk until then.
  TempIndex() : path_(fs::temp_directory_path() / (std::string(kIndexPrefix) + uuid::v4())) {}
  // Every removal goes through an error_code: a missing file is normal, for example when git left
  // no lock behind, and a destructor must not throw.
  ~TempIndex() {
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(path_.string() + ".lock", ec);
    if (!links_.empty()) fs::remove_all(links_, ec);
  }
  // A copy would remove the same files a second time, perhaps while the first owner still needs
  // them.
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;

  const fs::path& path() const { return path_; }

  // A file holding `content`, for git to hash as the blob of a link.
  std::optional<fs::path> blob_file(std::string_view content) {
    std::error_code ec;
    // The folder is made on the first link only. If that fails, links_ is cleared again, so a
    // later call tries anew and the destructor does not remove a folder this object did not make.
    if (links_.empty()) {
      links_ = path_.string() + ".links";
      if (!fs::create_directory(links_, ec)) {
        links_.clear();
        return std::nullopt;
      }
    }
    fs::path file = links_ / std::to_string(++count_);
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the state is tested, because buffered bytes may reach the disk only now and a
    // full disk would show up here.
    out.close();
    if (!out) return std::nullopt;
    return file;
  }

 private:
  fs::path path_;
  fs::path links_;
  unsigned count_ = 0;
};

// Our ends of the child's pipes, drained and fed until the child ends or the deadline passes.
bool pump(platform::ChildProcess& child, std::string_view input, std::string& output, Deadline deadline) {
  platform::UniqueFd in = child.take_stdin();
  platform::UniqueFd out = child.take_stdout();
  // A blocking write larger than the pipe's free space would hang here, past the deadline, if git
  // stopped reading.
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  // With nothing to send, the pipe is closed at once, so that git sees the end of its input.
  if (in && input.empty()) in.reset();
  std::size_t written = 0;
  bool ended = false;
  // Both conditions are needed: output can still sit in the pipe after the exit, and git can close
  // its output before it exits.
  while (out || !ended) {
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as a deadline already passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (ended && in) in.reset();  // git stopped reading
    pollfd fds[3];
    nfds_t count = 0;
    if (in) fds[count++] = {.fd = in.get(), .events = POLLOUT, .revents = 0};
    if (out) fds[count++] = {.fd = out.get(), .events = POLLIN, .revents = 0};
    if (!ended) fds[count++] = {.fd = child.exit_fd(), .events = POLLIN, .revents = 0};
    // The wait is cut to one second at most, which also keeps the value within int. The deadline
    // is checked again on the next round.
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.exit_fd()) {
        ended = true;
      } else if (in && fds[i].fd == in.get()) {
        ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing after the last byte matters as much as writing it: commands that read a list
        // from standard input go on until its end.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
      } else if (out && fds[i].fd == out.get()) {
        // One read for each round, so large output does not keep the input or the deadline check
        // waiting. A result of 0 is the end of the output.
        char buffer[65536];
        ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) out.reset();
      }
    }
  }
  return true;
}

// Takes off line ends and nothing else, since a folder name may itself end in a blank. trim_ascii
// below is for object ids, where any blank can go.
std::string rstrip_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// NUL-separated pieces, empty ones passed over.
std::vector<std::string_view> nul_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// A path line for "hash-object --stdin-paths", always in git's C quoting, so no name can end
// the line or lose a trailing carriage return.
void append_quoted_line(std::string& out, std::string_view path) {
  out += '"';
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Three octal digits, as in C: a line feed (0x0a) becomes \012 and 0x7f becomes \177. Bytes
      // from 0x80 up go through unchanged, so UTF-8 names stay as they are.
      char octal[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                       static_cast<char>('0' + (c & 7)), 0};
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"\n";
}

// Optional "+", then decimal digits that fit 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the first letter counts, as renames carry a score ("R100"). Letters not named here, such as
// T for a changed file type, are reported as modified.
protocol::FileChangeKind change_kind(std::string_view status) {
  if (status.starts_with('R')) return protocol::FileChangeKind::kRenamed;
  if (status.starts_with('D')) return protocol::FileChangeKind::kDeleted;
  if (status.starts_with('A')) return protocol::FileChangeKind::kAdded;
  return protocol::FileChangeKind::kModified;
}

// Whether `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The nearest existing folder at or above `path`, links followed, in canonical form.
std::optional<fs::path> existing_folder(fs::path path) {
  std::error_code ec;
  // An error counts as "not a folder" and the climb goes on. It ends at the root, which is its own
  // parent, or when a relative path has no parent left.
  while (!fs::is_directory(path, ec)) {
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return std::nullopt;
    path = std::move(parent);
  }
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// A folder the agent's work may reach: inside the agent's folder, or one holding it.
bool related(const fs::path& folder, const fs::path& agent) { return within(folder, agent) || within(agent, folder); }

// One line of the new index. Where blob_from is set, oid stays empty until hash-object has
// answered; a submodule has its commit in oid from the start.
struct Entry {
  std::string mode;
  std::string path;
  std::optional<fs::path> blob_from;  // the file git hashes; none: `oid` is known
  std::string oid;
};

}  // namespace

std::optional<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args,
                                   const std::optional<fs::path>& index, const std::optional<std::string>& input,
                                   Deadline deadline, const GitConfig& config) {
  if (Clock::now() >= deadline) return std::nullopt;
  platform::Environment env = platform::user_environment();
  auto program = agent::env::which("git", env);
  if (!program) return std::nullopt;
  // The repository is the folder's, whatever the service itself was started with.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env.erase(name);
  // Keeps git status from taking the repository's index lock just to store refreshed file times.
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_TERMINAL_PROMPT"] = "0";
  if (index) env["GIT_INDEX_FILE"] = index->string();
  if (!config.empty()) {
    std::size_t first = 0;
    // Entries already in the user's environment are kept and ours are numbered after them. With a
    // count of 2 there, ours start at GIT_CONFIG_KEY_2, and the new count is 2 plus ours. A count
    // that does not parse leaves `first` at 0.
    if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end()) {
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), first);
    }
    for (std::size_t i = 0; i < config.size(); ++i) {
      env["GIT_CONFIG_KEY_" + std::to_string(first + i)] = config[i].first;
      env["GIT_CONFIG_VALUE_" + std::to_string(first + i)] = config[i].second;
    }
    env["GIT_CONFIG_COUNT"] = std::to_string(first + config.size());
  }

  platform::SpawnOptions options{.program = *program, .env = std::move(env)};
  // These are options of git itself and must stand before the subcommand in `args`. Literal
  // pathspecs keep a name such as "*.txt" from being read as a pattern.
  options.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "--literal-pathspecs",
                  "-C", folder.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = input ? platform::Stdio::kPipe : platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return std::nullopt;

  std::string output;
  if (!pump(*child, input ? std::string_view(*input) : std::string_view(), output, deadline)) {
    // The whole tree is killed, because git may have started helpers that would otherwise go on.
    // The wait after it is bounded, so an overdue command can take about three seconds beyond its
    // deadline.
    platform::kill_tree(child->pid());
    child->wait_for(std::chrono::seconds(3));
    return std::nullopt;
  }
  auto status = child->wait_for(std::chrono::seconds(3));
  // Output of a git that failed is dropped, so callers do not parse half an answer.
  if (!status || !status->success()) return std::nullopt;
  return output;
}

std::optional<GitConfig> disabled_filters(const fs::path& root, Deadline deadline) {
  auto listing = run_git(root, {"config", "-z", "--list"}, std::nullopt, std::nullopt, deadline);
  if (!listing) return std::nullopt;
  std::set<std::string> names;
  for (std::string_view entry : nul_pieces(*listing)) {
    // With -z, git separates key and value by a line feed and ends the entry with a NUL. A key
    // without a value has no line feed, and then the whole entry is the key.
    std::string_view key = entry.substr(0, entry.find('\n'));
    if (!key.starts_with("filter.")) continue;
    // The last dot is searched for, because a driver's name may contain dots. In
    // "filter.lfs.clean" it is at 10, so the 3 characters from 7 on are "lfs"; "filter.a.b.clean"
    // gives "a.b". In "filter.clean" the only dot is at 6, so there is no name and the key is
    // passed over.
    std::size_t dot = key.rfind('.');
    if (dot > 7) names.emplace(key.substr(7, dot - 7));
  }
  GitConfig config;
  for (const auto& name : names) {
    for (std::string_view command : {"clean", "smudge", "process"})
      config.emplace_back("filter." + name + "." + std::string(command), "");
    // A required filter without a command makes git fail, so emptying the commands is not enough.
    config.emplace_back("filter." + name + ".required", "false");
  }
  return config;
}

// Git needs a folder that exists for -C, hence the climb. Unlike existing_folder, this keeps the
// path's spelling; the root itself is returned as git prints it.
std::optional<std::string> repo_root(const fs::path& path, Deadline deadline) {
  fs::path folder = path;
  std::error_code ec;
  while (!fs::is_directory(folder, ec)) {
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
  auto out = run_git(folder, {"rev-parse", "--show-toplevel"}, std::nullopt, std::nullopt, deadline);
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return rstrip_line_ends(std::move(*out));
}

std::optional<protocol::Baseline> snapshot_tree(const fs::path& root, Deadline deadline) {
  // Must come before git status, which may run clean filters to decide whether a file changed.
  auto filters = disabled_filters(root, deadline);
  if (!filters) return std::nullopt;
  // Dirty submodules leave their recorded commit alone, so their own status (which would run
  // in their repositories) is not needed.
  auto status = run_git(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"},
                        std::nullopt, std::nullopt, deadline, *filters);
  if (!status) return std::nullopt;

  // Sorted and free of duplicates. After "git rm --cached a" status names a twice, as deleted and
  // as untracked, but it is handled once. The order also decides which files use up the size total
  // first.
  std::set<std::string> paths;
  bool cut = false;
  auto pieces = nul_pieces(*status);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view record = pieces[i];
    // A record is two status letters, a blank and the path, so the path starts at 3 and 4 bytes
    // are the least.
    if (record.size() < 4 || !text::is_valid_utf8(record.substr(3))) return std::nullopt;
    paths.emplace(record.substr(3));
    // A rename or copy has its source in the next piece. Both paths are taken, and the disk
    // decides below whether the source is a removal.
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C') {
      if (++i >= pieces.size() || !text::is_valid_utf8(pieces[i])) return std::nullopt;
      paths.emplace(pieces[i]);
    }
    // Tested after adding, so a listing of exactly 3000 paths already counts as cut, even if
    // nothing follows.
    if (paths.size() >= kMaxStatusPaths) {
      cut = true;
      break;
    }
  }

  TempIndex index;
  // Without a commit there is no HEAD tree and the index starts empty. A deadline that passes here
  // gives no head either, but read-tree then runs nothing and the snapshot fails instead of
  // starting from the wrong base.
  auto head = run_git(root, {"rev-parse", "-q", "--verify", "HEAD^{tree}"}, index.path(), std::nullopt, deadline);
  std::vector<std::string> read_tree = head ? std::vector<std::string>{"read-tree", "HEAD"}
                                            : std::vector<std::string>{"read-tree", "--empty"};
  if (!run_git(root, read_tree, index.path(), std::nullopt, deadline)) return std::nullopt;

  protocol::Baseline baseline;
  std::string removals;  // NUL-separated
  std::vector<Entry> entries;
  std::uintmax_t total = 0;
  // The index now equals HEAD, and status listed what differs from it, so only these paths need
  // work. A skipped path keeps whatever HEAD has for it, which is why git_diff_stats leaves
  // skipped paths out.
  for (const std::string& path : paths) {
    fs::path file = root / path;
    struct stat info{};
    // lstat looks at a link itself, not at its target, so a dangling link is not taken for a
    // deleted file. ENOTDIR means that a parent folder has become a file, so this path is gone
    // too.
    if (::lstat(file.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        removals.append(path).push_back('\0');
      } else {
        baseline.skipped.push_back(path);
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if (path.ends_with('/')) {
        baseline.skipped.push_back(path);  // a nested repository
        continue;
      }
      std::error_code ec;
      // A plain folder now stands where HEAD had a file or a submodule. The old entry goes; files
      // inside the folder have their own lines in the status.
      if (!fs::exists(file / ".git", ec)) {
        removals.append(path).push_back('\0');
        continue;
      }
      // A submodule: its recorded commit is the one it has checked out.
      auto commit = run_git(file, {"rev-parse", "-q", "--verify", "HEAD"}, std::nullopt, std::nullopt, deadline);
      // The view points into `commit`, and is copied into the entry before that goes out of scope.
      std::string_view oid = commit ? trim_ascii(*commit) : std::string_view();
      if (oid.empty()) {
        baseline.skipped.push_back(path);
        continue;
      }
      entries.push_back({.mode = "160000", .path = path, .blob_from = std::nullopt, .oid = std::string(oid)});
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(file, ec);
      // Git stores a link as a blob holding the target's text. Hashing the link's own path would
      // follow it and store the target's content, so the text goes through a file of its own.
      auto blob = ec ? std::nullopt : index.blob_file(target.native());
      if (!blob) {
        baseline.skipped.push_back(path);
        continue;
      }
      entries.push_back({.mode = "120000", .path = path, .blob_from = *blob, .oid = {}});
      continue;
    }
    // Pipes, sockets and devices have no content to store, and opening a pipe for hashing could
    // block.
    if (!S_ISREG(info.st_mode)) {
      baseline.skipped.push_back(path);
      continue;
    }
    auto size = static_cast<std::uintmax_t>(info.st_size);
    // Only accepted files add to the total: with 14 MiB taken, a 3 MiB file is skipped but a later
    // one of 2 MiB still fits. The size test comes first and keeps the sum small, so it cannot
    // overflow.
    if (size > kMaxSnapshotFile || total + size > kMaxSnapshotTotal) {
      baseline.skipped.push_back(path);
      continue;
    }
    total += size;
    // The path stays relative to the root, where git looks it up because of -C. Of the
    // permissions, git records only whether the file is executable.
    entries.push_back({.mode = (info.st_mode & S_IXUSR) ? "100755" : "100644",
                       .path = path,
                       .blob_from = fs::path(path),
                       .oid = {}});
  }

  // Removals go before additions, so that an old file "a" is out of the way when "a/b" comes in.
  // --force-remove is needed since something may still exist at the path.
  if (!removals.empty() &&
      !run_git(root, {"update-index", "--force-remove", "-z", "--stdin"}, index.path(), removals, deadline))
    return std::nullopt;

  // Contents are hashed as they are on disk: no clean filter or text conversion runs.
  std::string to_hash;
  std::size_t hashed = 0;
  for (const auto& entry : entries) {
    if (!entry.blob_from) continue;
    append_quoted_line(to_hash, entry.blob_from->native());
    ++hashed;
  }
  if (hashed > 0) {
    // -w stores the blobs, which the new tree will refer to. Git stops at a path it cannot open,
    // so a file deleted since the lstat makes the whole snapshot fail.
    auto oids = run_git(root, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, std::nullopt, to_hash, deadline);
    if (!oids) return std::nullopt;
    std::size_t at = 0;
    // Git answers one id per line in the order of the input. This loop must pass over the same
    // entries as the one that built the list, or ids would land on the wrong paths.
    for (auto& entry : entries) {
      if (!entry.blob_from) continue;
      std::size_t end = oids->find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      entry.oid = oids->substr(at, end - at);
      at = end + 1;
    }
  }
  if (!entries.empty()) {
    std::string info;
    // The form --index-info reads, here for a plain file: "100644 <oid>", a TAB, the path and a
    // NUL.
    for (const auto& entry : entries) info.append(entry.mode + " " + entry.oid + "\t" + entry.path).push_back('\0');
    if (!run_git(root, {"update-index", "--add", "--replace", "-z", "--index-info"}, index.path(), info, deadline))
      return std::nullopt;
  }

  auto tree = run_git(root, {"write-tree"}, index.path(), std::nullopt, deadline);
  if (!tree || !text::is_valid_utf8(*tree)) return std::nullopt;
  baseline.tree = std::string(trim_ascii(*tree));
  // Incomplete is not a failure: the tree can still be compared, as long as `skipped` travels with
  // it.
  baseline.complete = !cut && baseline.skipped.empty();
  return baseline;
}

// Reads git's NUL-separated records. Name-status gives "M", path or "R100", old, new as separate
// pieces; numstat gives "1\t0\tpath" as one piece, or "1\t0\t" followed by old and new. Output
// that stops within a record fails the whole call.
std::optional<std::vector<DiffEntry>> diff_tree(const fs::path& root, DiffMode mode, std::string_view base_tree,
                                                std::string_view new_tree, Deadline deadline) {
  const bool numstat = mode == DiffMode::kNumstat;
  auto out = run_git(root,
                     {"diff-tree", "-r", "-z", "-M", "--no-ext-diff", "--no-textconv",
                      numstat ? "--numstat" : "--name-status", std::string(base_tree), std::string(new_tree)},
                     std::nullopt, std::nullopt, deadline);
  if (!out) return std::nullopt;
  auto pieces = nul_pieces(*out);
  for (std::string_view piece : pieces)
    if (!text::is_valid_utf8(piece)) return std::nullopt;

  std::vector<DiffEntry> entries;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    DiffEntry entry;
    if (!numstat) {
      entry.value = std::string(piece);
      if (piece.starts_with('R') || piece.starts_with('C')) {
        if (i + 2 >= pieces.size()) return std::nullopt;
        entry.old_path = std::string(pieces[i + 1]);
        entry.path = std::string(pieces[i + 2]);
        i += 2;
      } else {
        if (i + 1 >= pieces.size()) return std::nullopt;
        entry.path = std::string(pieces[++i]);
      }
    } else {
      // Only the first two TABs separate fields, as a path may hold more: "1\t0\ta\tb" has the
      // value "1\t0" and the path "a\tb".
      std::size_t first = piece.find('\t');
      std::size_t second = first == std::string_view::npos ? first : piece.find('\t', first + 1);
      if (second == std::string_view::npos) return std::nullopt;
      entry.value = std::string(piece.substr(0, second));
      entry.path = std::string(piece.substr(second + 1));
      if (entry.path.empty()) {
        // A rename: the empty path is followed by the old and the new path. Empty pieces
        // were dropped, so the rename's paths are the next two pieces.
        if (i + 2 >= pieces.size()) return std::nullopt;
        entry.old_path = std::string(pieces[i + 1]);
        entry.path = std::string(pieces[i + 2]);
        i += 2;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<TreeDiff> git_diff_stats(const fs::path& root, const protocol::Baseline& base, Deadline deadline) {
  auto now = snapshot_tree(root, deadline);
  if (!now) return std::nullopt;
  // Neither mode gives both the kind of change and the line counts, so the same two trees are
  // compared twice and the results joined by the new path.
  auto names = diff_tree(root, DiffMode::kNameStatus, base.tree, now->tree, deadline);
  if (!names) return std::nullopt;
  auto counts = diff_tree(root, DiffMode::kNumstat, base.tree, now->tree, deadline);
  if (!counts) return std::nullopt;

  std::map<std::string, std::string> numbers;
  for (auto& entry : *counts) numbers.insert_or_assign(std::move(entry.path), std::move(entry.value));
  // A path skipped on either side has no reliable content in that tree. The union counts it once
  // as unknown, whether or not it changed.
  std::set<std::string> skipped(base.skipped.begin(), base.skipped.end());
  skipped.insert(now->skipped.begin(), now->skipped.end());

  TreeDiff diff{.unknown = static_cast<std::uint32_t>(std::min<std::size_t>(skipped.size(), UINT32_MAX)),
                .complete = base.complete && now->complete};
  const std::string root_text = text::to_valid_utf8(root.native());
  for (const auto& entry : *names) {
    // Already counted through `skipped`, so it is dropped without raising `unknown` again. A
    // rename goes if either of its paths was skipped.
    if (skipped.contains(entry.path) || (entry.old_path && skipped.contains(*entry.old_path))) continue;
    auto found = numbers.find(entry.path);
    std::optional<std::uint32_t> added, removed;
    if (found != numbers.end()) {
      std::string_view value = found->second;
      std::size_t tab = value.find('\t');
      if (tab != std::string_view::npos) {
        added = parse_count(value.substr(0, tab));
        removed = parse_count(value.substr(tab + 1));
      }
    }
    // Binary content has "-" for both counts and ends up here: known to differ, but not
    // describable in lines.
    if (!added || !removed) {
      diff.unknown = diff.unknown == UINT32_MAX ? diff.unknown : diff.unknown + 1;
      diff.complete = false;
      continue;
    }
    diff.files.push_back({.root = root_text,
                          .path = entry.path,
                          .added = *added,
                          .removed = *removed,
                          .change = change_kind(entry.value)});
  }
  return diff;
}

TreeDiff diff_roots(const protocol::BaselineRoots& roots, bool incomplete) {
  // All roots share this one deadline. Once it has passed, the remaining roots fail without
  // starting git and are each counted as unknown.
  const Deadline deadline = Clock::now() + kGitJobLimit;
  // Starts from what the caller knows and can only turn false from here on.
  TreeDiff total{.complete = !incomplete};
  auto add_unknown = [&](std::uint64_t n) {
    // The sum is formed in 64 bits before it is capped, so it sticks at the maximum instead of
    // wrapping round to a small number.
    total.unknown = static_cast<std::uint32_t>(std::min<std::uint64_t>(total.unknown + n, UINT32_MAX));
  };
  for (const auto& [root, baseline] : roots) {
    auto diff = git_diff_stats(root, baseline, deadline);
    if (!diff) {
      add_unknown(1);
      total.complete = false;
      continue;
    }
    std::move(diff->files.begin(), diff->files.end(), std::back_inserter(total.files));
    add_unknown(diff->unknown);
    total.complete = total.complete && diff->complete;
  }
  // Sorting must come before the cut, so that the files kept are the first by root and path.
  std::sort(total.files.begin(), total.files.end(), [](const auto& a, const auto& b) {
    return std::tie(a.root, a.path) < std::tie(b.root, b.path);
  });
  if (total.files.size() > kMaxListedFiles) {
    // Files cut from the list still show in the number: 201 files leave 200 listed and add 1 to
    // unknown.
    add_unknown(total.files.size() - kMaxListedFiles);
    total.complete = false;
    total.files.resize(kMaxListedFiles);
  }
  return total;
}

FoundBaselines find_baselines(const std::vector<fs::path>& candidates, const std::set<fs::path>& known,
                              const fs::path& agent_folder) {
  const Deadline deadline = Clock::now() + kGitJobLimit;
  FoundBaselines found;
  // Without any existing folder for the agent, each candidate looked at below is refused and marks
  // the result incomplete.
  auto agent = existing_folder(agent_folder);
  for (const auto& candidate : candidates) {
    // Known roots use up the limit as well. The loop stops before looking at the candidate, so
    // even one that belongs to a known root marks the result incomplete.
    if (known.size() + found.roots.size() >= kMaxRoots) {
      found.incomplete = true;
      break;
    }
    // Only the agent's own folder, what lies in it and the repository holding it are looked at.
    auto folder = existing_folder(candidate);
    // Tested before repo_root, so git is not started in a folder unrelated to the agent's.
    if (!agent || !folder || !related(*folder, *agent)) {
      found.incomplete = true;
      continue;
    }
    auto root = repo_root(*folder, deadline);
    if (!root) {
      found.incomplete = true;
      continue;
    }
    std::error_code ec;
    fs::path root_path(*root);
    fs::path canonical = fs::canonical(root_path, ec);
    // The root needs its own test, since it can lie elsewhere than the folder: core.worktree lets
    // a repository name another place. The canonical form serves only this comparison.
    if (root->empty() || ec || !related(canonical, *agent)) {
      found.incomplete = true;
      continue;
    }
    // Several candidates in one repository lead to one snapshot. The lookup uses the root as git
    // spells it, so `known` must hold the same spelling.
    if (known.contains(root_path) || found.roots.contains(root_path)) continue;
    auto baseline = snapshot_tree(root_path, deadline);
    if (!baseline) {
      found.incomplete = true;
      continue;
    }
    found.roots.emplace(std::move(root_path), std::move(*baseline));
  }
  return found;
}

}  // namespace yw::daemon::changes
