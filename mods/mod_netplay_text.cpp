// Netplay plan option text: parsing and application to a selection.
#include "mods/mod_netplay_text.h"

#include <vector>

#include "mods/mod_selection.h"

namespace VeldrunV4 {

// Items of the text; a comma as the last byte ends the text without an empty item.
static std::vector<std::string> split_items(const std::string& text, char separator) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, at - start));
    start = at + 1;
    // For "a=1,b=2," the last separator puts start at the text's size, so two items come out;
    // "a,,b" still yields an empty item in the middle.
    if (start == text.size()) break;
  }
  return items;
}

void mod_netplay_split_item(const std::string& item, std::string& key, std::string& value) {
  const size_t eq = item.find('=');
  // Without "=" the position is npos, and substr(0, npos) takes the whole item as the key.
  key = item.substr(0, eq);
  value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

bool mod_netplay_plan_lists_feature(const std::string& options, const std::string& feature) {
  if (options.empty()) return true;
  for (const std::string& item : split_items(options, ',')) {
    std::string key, value;
    mod_netplay_split_item(item, key, value);
    if (key == feature) return true;
  }
  return false;
}

bool mod_netplay_apply_plan_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                                    const char* options, std::string* error) {
  if (!options || !options[0]) return true;
  std::string value;
  bool found = false;
  for (const std::string& item : split_items(options, ',')) {
    std::string key;
    mod_netplay_split_item(item, key, value);
    // An item like "speed=" is passed over, so a later item with the same key can still supply the
    // parts.
    if (key == feature && !value.empty()) {
      found = true;
      break;
    }
  }
  // A feature the text does not name keeps its current selection, and that counts as success.
  if (!found) return true;
  // A value "a~1+b~2" sets option a to "1" and then b to "2". The cut is at the first "~", so
  // further ones stay in the option's text; a "~" at position 0 would mean an empty option id and
  // is refused.
  for (const std::string& part : split_items(value, '+')) {
    const size_t tilde = part.find('~');
    if (tilde == std::string::npos || tilde == 0) {
      if (error) *error = package + "/" + feature + ": malformed option in netplay mod plan";
      return false;
    }
    const std::string option = part.substr(0, tilde);
    std::string local;
    if (!mod_select_feature_option(manager, package, feature, option, part.substr(tilde + 1), &local)) {
      if (error) *error = !local.empty() ? local : package + "/" + feature + ": unsupported netplay option " + option;
      return false;
    }
  }
  return true;
}

}  // namespace VeldrunV4
