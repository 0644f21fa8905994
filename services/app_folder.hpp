#pragma once
// One applications folder as the installer uses it: the product's bundle, and
// beside it (so on its volume) the names the installer owns while it replaces
// the bundle. The archiver unpacks into the staging folder; once that tree
// has reached the disk, one exchange of names puts the new bundle in place,
// and once the folder's names have reached the disk too, the earlier copy
// goes: a power cut at any point leaves one complete bundle.
// With the exchange, the bundle's path names at every instant a complete
// bundle, the earlier or the new one, or nothing where there was none. Where
// the system cannot exchange, two renames stand in and the path is empty for
// a moment, the earlier copy complete beside it: recover() puts it back, and
// the installer runs it at every start. A caller that removes the earlier
// copy before unpacking (a volume without room for both) leaves the path
// empty until its new copy is in place.
//
// The names beside "Brindle Tune Forge.app":
//   ".Brindle Tune Forge.app.installing"  the archiver's output folder
//   ".Brindle Tune Forge.app.earlier"     a complete earlier copy, moved aside
//                                         while the new one is renamed in
//   ".Brindle Tune Forge.app.removing"    a copy on its way out
//   ".Brindle Tune Forge.app.earlier-N"   an earlier copy as installers that
//                                         named it by process id left it

#include <string>

#include "core/result.hpp"

namespace installer {

// platform::exchange_paths, or a stand-in for a system that cannot exchange.
using ExchangePaths = int (*)(const char* first, const char* second);

class AppFolder {
 public:
  explicit AppFolder(const std::string& folder);
  AppFolder(const std::string& folder, ExchangePaths exchange);

  const std::string& folder() const { return folder_; }
  const std::string& bundle() const { return bundle_; }
  // The folder the archiver unpacks the package into; the package holds the
  // bundle at its top level.
  const std::string& staging() const { return staging_; }

  // Clears what a run that died left beside the bundle: where the bundle is
  // missing, a complete earlier copy goes back; every other leftover goes.
  void recover() const;

  // Flushes the bundle unpacked into the staging folder to the disk, puts it
  // in place in one step, flushes the folder, then removes the earlier copy
  // and the staging folder. On failure the bundle's path holds what it held
  // before.
  Status put_staged_in_place() const;

  // Removes the staging folder with whatever it holds.
  void clear_staging() const;

  // Takes the bundle out of its place in one step, then deletes it. Nothing
  // there is success.
  Status remove_bundle() const;

 private:
  Status discard(const std::string& path) const;
  // Makes the folder's names as they stand reach the disk; a failure is logged.
  void flush_names() const;

  std::string folder_;
  std::string bundle_;
  std::string staging_;
  std::string earlier_;
  std::string removing_;
  ExchangePaths exchange_;
};

}  // namespace installer
