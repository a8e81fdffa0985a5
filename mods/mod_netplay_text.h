// The option text of a netplay host's package entry: items "feature=value"
// split by ",", a value of "option~text" parts split by "+". No quoting.
#pragma once
#include <string>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// Splits one item at its first "="; without one the value is empty.
void mod_netplay_split_item(const std::string& item, std::string& key, std::string& value);
// True for an empty text or when an item's key is the feature id.
bool mod_netplay_plan_lists_feature(const std::string& options, const std::string& feature);
// Applies the first non-empty item naming the feature, part by part, through
// the selection layer. Stops at the first failure; parts applied before it stay.
bool mod_netplay_apply_plan_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                                    const char* options, std::string* error);

}  // namespace VeldrunV4
