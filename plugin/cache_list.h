// SPDX-License-Identifier: MIT
#pragma once

// What the cache location list selects: the list file, the grammar of a
// line, the folder a line starts from ("~" or "%C/"), and the rules that
// keep a listed entry where it is. The walk (both modes) and the dry run
// take every one of these from here, so that the dry run shows what a run
// removes. Failure rule: nothing throws but allocation; what cannot be read
// or opened selects nothing (an unreadable list is no lines, a cache folder
// that fails its rule is replaced by "~/.cache" and says why).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/open_files.h"
#include "host/base/unique_fd.h"
#include "support/bundle_paths.h"

namespace qazu {

// The installed bundle, found by its fixed path under the system root, never
// from the running module, so that a copy loaded from elsewhere still reads
// the installed list.
inline constexpr std::string_view kBundlePath = kQazuBundlePath;

// "<root>/System/.../Qazu.zinnet/Resources/userCacheLocations.txt". Any
// thread.
std::string cacheLocationListPath();

// The text split at every "\n", nothing trimmed. An empty text is one empty
// line; a final "\n" gives an empty last line. Any thread.
std::vector<std::string> splitLines(std::string_view text);

// The installed list's lines; none when it is missing, unreadable or not
// valid UTF-8. Any thread.
std::vector<std::string> readCacheLocationList();

enum class LineKind {
  PassedOver,  // names the home folder itself or reaches outside it
  Item,        // one file, folder or link
  Folder,      // every entry of a folder
};

// What a line's path is relative to: the home folder, or (a line beginning
// with "%C/") the user's cache folder.
enum class LocationBase {
  Home,
  CacheFolder,
};

inline constexpr std::string_view kCacheFolderPrefix = "%C/";

struct CacheLocation {
  LineKind kind = LineKind::PassedOver;
  std::string relative;  // the part joined to the base folder
  LocationBase base = LocationBase::Home;
};

// relative without its empty and "." components, the rest joined with one
// "/": the form in which two lines naming the same entry are equal. ".."
// stays as it is (the grammar passes such lines over). Any thread.
std::string normalizedRelative(std::string_view relative);

// True when the line holds a control character (NUL, any other C0
// character but the tab, DEL, or a C1 character in its UTF-8 form): such a
// line is passed over before anything else looks at it. Any thread.
bool holdsControlCharacter(std::string_view line);

// One line after the grammar. First of all, a line holding a control
// character is passed over: the file calls would stop at a NUL or see
// another name than the checks. Then a line beginning with "%C/" is
// relative to the user's cache folder and loses "%C"; otherwise a leading
// "~" is dropped (one only). A line then ending in "*" loses its last two
// characters and names a folder whose entries are processed; anything else
// names one item.
//
// Passed over: a line whose path, read component by component with empty
// and "." components dropped, is empty (it names the base folder itself:
// "", "~", "~/", "~/*", "./", "~/./*", "%C/", "%C/*") or holds a ".."
// component (it may reach outside it), an item line whose last component
// is "." ("~/a/.", "~/a/./": its folder, not an item in it), and a folder
// line shorter than two characters ("*", "~*"). Passed-over lines touch
// nothing, log nothing and have no row in the outcome. Any thread.
CacheLocation parseCacheLocationLine(std::string_view line);

// The user's cache folder for "%C/" lines: $XDG_CACHE_HOME (xdgCacheHome)
// when it is an absolute path of a folder that the user owns, reached by
// the walk's rules (links on the way only when they and the folders they
// reach are the user's; the folder itself not a link; no ".."), it is
// neither the home folder nor a parent of it, and it neither is, lies in
// nor holds a folder where settings or data live
// (vfhost::userDataFolderClash), all compared by identity, not by text;
// otherwise "~/.cache". homeFd is the open home folder. Any thread.
struct CacheFolder {
  bool fromEnvironment = false;  // false: the lines mean "~/.cache/..."
  std::string path;              // $XDG_CACHE_HOME as set, when used
  vfhost::UniqueFd fd;           // the folder, when used
  std::string why;               // a value that was set but not used: why
};
[[nodiscard]] CacheFolder openUserCacheFolder(int homeFd, const std::optional<std::string>& xdgCacheHome);

// Where a line's path starts: an open folder (borrowed from LocationStarts,
// valid while it lives), its path text, and the line's path relative to it.
struct LocationStart {
  int fd = -1;
  std::string path;
  std::string relative;
  bool inHome = true;  // fd is the home folder: relative is below the home
};

// The folders that lines start from, for one walk or dry run: the open home
// folder, and the user's cache folder, opened (openUserCacheFolder) at the
// first "%C/" line that asks for it and kept for the rest. A "%C/" line
// whose cache folder is not $XDG_CACHE_HOME starts from the home folder at
// ".cache/". One thread at a time.
class LocationStarts {
 public:
  // Told once, at the first "%C/" line, when $XDG_CACHE_HOME was set but
  // not used: the value, why, and the folder used instead ("~/.cache").
  using RefusedCacheFolder =
      std::function<void(const std::string& value, const std::string& why, const std::string& fallback)>;

  // homeFd stays the caller's and must outlive this object.
  LocationStarts(int homeFd, std::string home, std::optional<std::string> xdgCacheHome,
                 RefusedCacheFolder refused = {});

  // Where location's path starts.
  [[nodiscard]] LocationStart of(const CacheLocation& location);

 private:
  int homeFd_;
  std::string home_;
  std::optional<std::string> xdgCacheHome_;
  RefusedCacheFolder refused_;
  std::optional<CacheFolder> cache_;
};

// Names exempt among a folder line's entries, when they are folders.
inline constexpr std::string_view kExemptNames[] = {"Nimbrel", "Carten", "Ludora"};

// What a run asks of each listed entry before it goes. An entry a rule
// keeps stays where it is, in the walk (both modes) and in the dry run
// alike. A trigger's own rules (the age of an entry, an entry a process
// holds open) are added here as fields, off by default, and asked in
// SelectionRules::ofFolderEntry and ofItem, so that no caller needs to
// change to have the dry run show what the run does.
enum class EntryVerdict {
  Selected,  // goes (a folder: but for what keepMinutes keeps inside it)
  Exempt,    // an exempt folder among a folder line's entries: logged "skipping", left
  InUse,     // keepInUse: a process of the user holds it or something in it: logged "keeping", left whole
  Recent,    // keepMinutes: a file or link touched within the minutes: left
};

// What the rules find out once, as a walk or dry run begins: the time
// before which an item counts as old, and what the user's processes hold.
struct SelectionFacts {
  std::optional<std::int64_t> keepTouchedSinceNs = std::nullopt;  // keepMinutes, as the removal takes it
  std::optional<vfhost::HeldOpen> inUse = std::nullopt;            // keepInUse: the scan
};

struct SelectionRules {
  // The folder names kept among a folder line's entries.
  std::span<const std::string_view> exemptNames = kExemptNames;

  // The age rule, off when unset: an item touched (vfhost::touchedNsOf:
  // accessed or modified; a folder modified) less than this many minutes
  // ago stays, and so do the folders above it. A value below 0 counts as 0.
  // Judged on each entry here, and on everything inside a folder entry by
  // the normal mode's removal (vfhost::RemoveOptions::keepTouchedSinceNs)
  // and the dry run's measure; the deferred mode moves whole entries.
  std::optional<int> keepMinutes = std::nullopt;
  // The in-use rule: an entry (a folder line's entry, an item line's item)
  // stays whole while a process of the user, other than this one, holds it
  // or something inside it open, or works in it (vfhost::scanHeldOpen).
  // When /proc cannot be read, every entry counts as in use.
  bool keepInUse = false;

  // Filled by prepared(); shared by the copies.
  std::shared_ptr<const SelectionFacts> facts = nullptr;

  // A copy with facts found now, when the rules need any and have none
  // yet: the cut-off of keepMinutes from the clock, and one scan of /proc
  // for keepInUse. A walk and a dry run each call it as they begin; a run
  // that prepares the rules itself hands the same facts to both. Any
  // thread.
  [[nodiscard]] SelectionRules prepared() const;

  // keepMinutes's cut-off for the removal: the prepared one, else from the
  // clock now; nullopt without the rule. Any thread.
  [[nodiscard]] std::optional<std::int64_t> keepTouchedSinceNs() const;

  // True when keepInUse and the scan could not be made (or the rules were
  // not prepared): every entry then counts as in use. Any thread.
  [[nodiscard]] bool inUseUnknown() const;

  // True when name is one of exemptNames (exactly, case counts).
  [[nodiscard]] bool exempts(std::string_view name) const;

  // A folder line's entry name in the open folder: Exempt when its name is
  // exempt and it is a folder there or a link to one (the check follows
  // links; one fstatat, only for an exempt name); InUse, Recent by the
  // rules above (one more fstatat of the entry, not following a link, only
  // with one of them on); else Selected. Any thread.
  [[nodiscard]] EntryVerdict ofFolderEntry(int folderFd, const std::string& name) const;
  // An item line's item name in its open folder: as a folder line's entry,
  // but item lines are never exempt. Any thread.
  [[nodiscard]] EntryVerdict ofItem(int parentFd, const std::string& name) const;

 private:
  // InUse or Recent, else Selected.
  [[nodiscard]] EntryVerdict ofKeepRules(int folderFd, const std::string& name) const;
};

}  // namespace qazu
