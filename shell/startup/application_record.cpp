/*
 * Sets the identifier and the assets; every other field keeps its default.
 */
#include "shell/startup/application_record.hpp"

#include "shell/startup/build_settings.hpp"

namespace installer {

ApplicationRecord build_application_record(std::span<const EmbeddedAsset> assets) {
  ApplicationRecord record;
  record.identifier = build_settings::kAppIdentifier;
  // A span copies nothing: the assets must outlive the record.
  record.assets = assets;
  return record;
}

}  // namespace installer
