// Plan consistency: one derived-disc provider, unique plugins, writes and
// overlays that agree on every shared byte; then the plan text whose SHA-256
// names the plan.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "mods/mod_plan.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

// Reduces a resolved plan to parts that can coexist, then hashes a text description of it. Plugins
// are settled first, then writes, then overlays, since overlays are compared with the writes
// already accepted. A candidate that repeats an accepted one is dropped silently, while a
// conflicting one is dropped with a message. The messages gathered in the plan decide the end: the
// text is built and fingerprinted only when there are none, including none left by earlier steps
// of the resolution.
const char* mod_target_name(uint32_t target) {
  return target == kModTargetMainExe ? "main_exe" : target == kModTargetDiscRaw ? "disc_raw" : "disc_user";
}

static std::string hex(int64_t value) {
  char buf[24];
  // The cast prints a negative value as its 64-bit two's complement, at most 16 digits, which fits
  // the buffer.
  snprintf(buf, sizeof buf, "%" PRIx64, (uint64_t)value);
  return buf;
}

std::string mod_target_range_text(uint32_t target, int64_t address) {
  return std::string(mod_target_name(target)) + ":0x" + hex(address) + "-0x" + hex(address + 1);
}

std::string mod_hex_bytes(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Records a conflict twice: as text in messages, which blocks the fingerprint, and as an issue
// that keeps the location and both owners as separate fields.
static void report(ResolvedModPlan& plan, const std::string& location, const std::string& package,
                   const std::string& feature, const std::string& other_package, const std::string& other_feature,
                   const char* what) {
  std::string message = package + "/" + feature + what + location + " with " + other_package + "/" + other_feature;
  plan.messages.push_back(message);
  plan.issues.push_back({std::move(message), location, package, feature, other_package, other_feature});
}

// One stretch of bytes a write writes.
struct WrittenRange {
  int64_t start;
  const std::vector<uint8_t>* bytes;
};

// The ranges point into the write's own byte vectors, so they are valid only while that write
// stays alive and unchanged.
static std::vector<WrittenRange> written_ranges(const ModGuardedWrite& w) {
  std::vector<WrittenRange> out;
  if (w.pieces.empty())
    out.push_back({w.address, &w.replace});
  else
    for (const ModWritePiece& p : w.pieces) out.push_back({w.address + p.offset, &p.bytes});
  return out;
}

// Pieces must be non-empty, ascending, disjoint and inside the guard. With an 8-byte guard,
// two-byte pieces at 0 and 4 pass; a second piece at 1 fails because the first ends at 2. A full
// write must be exactly as long as its guard.
static bool write_shape_valid(const ModGuardedWrite& w) {
  if (w.expected.empty()) return false;
  if (w.pieces.empty()) return w.replace.size() == w.expected.size();
  if (!w.replace.empty()) return false;
  int64_t end = 0;
  for (const ModWritePiece& p : w.pieces) {
    if (p.bytes.empty() || p.offset < end) return false;
    end = p.offset + (int64_t)p.bytes.size();
    if (end > (int64_t)w.expected.size()) return false;
  }
  return true;
}

// Owners and target are not compared: the caller has already matched the target, and the same
// write from two features counts as a duplicate.
static bool same_write(const ModGuardedWrite& a, const ModGuardedWrite& b) {
  if (a.address != b.address || a.expected != b.expected || a.replace != b.replace) return false;
  if (a.pieces.size() != b.pieces.size()) return false;
  for (size_t i = 0; i < a.pieces.size(); ++i)
    if (a.pieces[i].offset != b.pieces[i].offset || a.pieces[i].bytes != b.pieces[i].bytes) return false;
  return true;
}

// First address where two byte stretches overlap and differ; false when they agree.
static bool first_difference(int64_t a_start, const std::vector<uint8_t>& a, int64_t b_start,
                             const std::vector<uint8_t>& b, int64_t* at) {
  // Ranges are half-open. Four bytes at 0x100 and four at 0x102 share 0x102 and 0x103, so a[2] and
  // a[3] are compared with b[0] and b[1]. Disjoint stretches give lo >= hi, the loop does not run,
  // and they agree.
  const int64_t lo = std::max(a_start, b_start);
  const int64_t hi = std::min(a_start + (int64_t)a.size(), b_start + (int64_t)b.size());
  for (int64_t addr = lo; addr < hi; ++addr)
    if (a[size_t(addr - a_start)] != b[size_t(addr - b_start)]) {
      *at = addr;
      return true;
    }
  return false;
}

// True when W may join the accepted writes.
static bool write_agrees(ResolvedModPlan& plan, const ModGuardedWrite& w, const std::vector<ModGuardedWrite>& accepted) {
  const std::vector<WrittenRange> w_ranges = written_ranges(w);
  for (const ModGuardedWrite& a : accepted) {
    if (a.target != w.target) continue;
    // An exact duplicate is refused without a message, so the accepted copy stays and its owner is
    // the one named in the plan text.
    if (same_write(w, a)) return false;
    int64_t at = 0;
    // Both guards describe the bytes found before patching, so on shared addresses they must be
    // equal or the two writes could not both match.
    if (first_difference(w.address, w.expected, a.address, a.expected, &at)) {
      report(plan, mod_target_range_text(w.target, at), w.package, w.feature, a.package, a.feature,
             " has an incompatible guard at ");
      return false;
    }
    // Only the bytes really written are compared here. Two sparse writes may have overlapping
    // guards as long as their pieces are apart or write equal bytes where they meet.
    for (const WrittenRange& ar : written_ranges(a))
      for (const WrittenRange& wr : w_ranges)
        if (first_difference(wr.start, *wr.bytes, ar.start, *ar.bytes, &at)) {
          report(plan, mod_target_range_text(w.target, at), w.package, w.feature, a.package, a.feature,
                 " collides at ");
          return false;
        }
  }
  return true;
}

// Reads plan.writes as the accepted list, so it must run after the write pass has replaced that
// list. As with writes, false means either a silent duplicate or a reported conflict.
static bool overlay_agrees(ResolvedModPlan& plan, const ModDiscOverlay& o, const std::vector<ModDiscOverlay>& accepted) {
  int64_t at = 0;
  for (const ModGuardedWrite& w : plan.writes) {
    if (w.target != o.target) continue;
    for (const WrittenRange& r : written_ranges(w))
      if (first_difference(o.offset, o.payload, r.start, *r.bytes, &at)) {
        report(plan, mod_target_range_text(o.target, at), o.package, o.feature, w.package, w.feature,
               " collides at ");
        return false;
      }
  }
  for (const ModDiscOverlay& b : accepted) {
    if (b.target != o.target) continue;
    const int64_t lo = std::max(o.offset, b.offset);
    const int64_t hi = std::min(o.offset + (int64_t)o.payload.size(), b.offset + (int64_t)b.payload.size());
    if (lo >= hi) continue;
    // Overlays that overlap with equal bytes but differ in offset, length or expected hash are not
    // duplicates; both are kept.
    if (o.offset == b.offset && o.payload == b.payload && o.expected_sha256 == b.expected_sha256) return false;
    if (first_difference(o.offset, o.payload, b.offset, b.payload, &at)) {
      report(plan, mod_target_range_text(o.target, at), o.package, o.feature, b.package, b.feature,
             " collides at ");
      return false;
    }
  }
  return true;
}

// An implicit feature keeps its values on the package selection itself, other features under their
// own id. Null means nothing was selected, and the plan text then uses the option defaults.
static const std::map<std::string, std::string>* values_for(const ModSelection* selection, const ModFeature& feature) {
  if (!selection) return nullptr;
  if (feature.implicit) return &selection->values;
  auto it = selection->features.find(feature.id);
  return it == selection->features.end() ? nullptr : &it->second.values;
}

// An implicit feature has no switch of its own and follows its package. For others an explicit
// choice wins, and the default applies when enabled_set is false.
static bool feature_enabled(const ModFeature& feature, const ModSelection* selection) {
  if (feature.implicit) return selection && selection->enabled;
  if (selection) {
    auto it = selection->features.find(feature.id);
    if (it != selection->features.end() && it->second.enabled_set) return it->second.enabled;
  }
  return feature.default_enabled;
}

static bool has_control_character(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The plan text is one line per fact; a value or path with a line feed (or
// any control character) could pose as other lines and make two different
// plans share a fingerprint.
static void refuse_control_characters(ResolvedModPlan& plan, const ModSelections& selections) {
  for (const ModPackage* package : plan.packages) {
    auto sel_it = selections.find(package->id);
    const ModSelection* selection = sel_it == selections.end() ? nullptr : &sel_it->second;
    for (const ModFeature& feature : package->features) {
      // Values of disabled features are checked as well, because the plan text lists their options
      // too.
      const auto* values = values_for(selection, feature);
      if (!values) continue;
      for (const auto& [option, value] : *values)
        if (has_control_character(value))
          plan.messages.push_back(package->id + "/" + feature.id + ": option " + option +
                                  " value contains a control character");
    }
  }
  // Resources with verified bytes are skipped, since the text gives their format, size and hash
  // and not the path.
  for (const ModResolvedResource& r : plan.resources)
    if (!r.media && has_control_character(r.path.string()))
      plan.messages.push_back(r.package + "/" + r.feature + ": resource " + r.resource +
                              " path contains a control character");
}

// The result is hashed, so it must come out byte for byte the same for equal plans. Changing the
// order, a separator or the spelling of a line changes the fingerprint, and peers building the
// text differently would no longer match.
std::string mod_plan_text(const ResolvedModPlan& plan, const ModSelections& selections,
                          const std::string& disc_sha256) {
  std::string text = "source_disc=" + disc_sha256 + "\n";
  for (const ModPackage* package : plan.packages) {
    auto sel_it = selections.find(package->id);
    const ModSelection* selection = sel_it == selections.end() ? nullptr : &sel_it->second;
    text += package->id + "@" + package->version + "\n";
    for (const ModFeature& feature : package->features) {
      text += "feature:" + feature.id + "=" + (feature_enabled(feature, selection) ? "enabled" : "disabled") + "\n";
      const auto* values = values_for(selection, feature);
      for (const ModOption& option : package->options) {
        if (option.feature != feature.id) continue;
        // Starting from the default makes an option left unset and one explicitly set to its
        // default give the same line.
        std::string value = option.default_value;
        if (values) {
          auto v = values->find(option.id);
          if (v != values->end()) value = v->second;
        }
        text += "feature:" + feature.id + ":" + option.id + "=" + value + "\n";
      }
    }
  }
  for (const ModGuardedWrite& w : plan.writes) {
    const std::string tail = ":" + w.package + ":" + w.feature + "\n";
    // A full write at 0x80010000 replacing 01 02 with 03 04 reads "main_exe@80010000:0102>0304"
    // plus its owner. A sparse one lists its guard and then each piece by offset, such as
    // "0=aa,4=bb,".
    if (w.pieces.empty()) {
      text += std::string(mod_target_name(w.target)) + "@" + hex(w.address) + ":" + mod_hex_bytes(w.expected) +
              ">" + mod_hex_bytes(w.replace) + tail;
    } else {
      text += std::string("sparse_") + mod_target_name(w.target) + "@" + hex(w.address) +
              ":guard=" + mod_hex_bytes(w.expected) + ":owned=";
      for (const ModWritePiece& p : w.pieces) text += hex(p.offset) + "=" + mod_hex_bytes(p.bytes) + ",";
      text += tail;
    }
  }
  for (const ModDiscOverlay& o : plan.overlays)
    text += std::string(o.target == kModTargetDiscRaw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
            hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
  for (const ModDerivedDiscRecipe& d : plan.derived_discs)
    text += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
            d.output_sha256 + ":" + d.package + "\n";
  for (const ActivePlugin& p : plan.plugins) text += "plugin:" + p.plugin + ":" + p.package + ":" + p.feature + "\n";
  for (const ModResolvedResource& r : plan.resources) {
    text += "resource:" + r.package + ":" + r.feature + ":" + r.resource + "=";
    // Describing verified media by content lets machines that keep the file in different folders
    // get the same line.
    if (r.media)
      text += r.format + ":" + std::to_string(r.media->size()) + ":" + r.sha256;
    else
      text += std::string((const char*)r.path.u8string().c_str());
    text += "\n";
  }
  return text;
}

void mod_check_plan(ResolvedModPlan& plan, const ModSelections& selections, const std::string& disc_sha256) {
  if (plan.derived_discs.size() > 1) {
    std::string message = "more than one derived-disc provider is active: ";
    for (size_t i = 0; i < plan.derived_discs.size(); ++i)
      message += (i ? ", " : "") + plan.derived_discs[i].package;
    plan.messages.push_back(message);
  }

  std::vector<ActivePlugin> plugins;
  // The first entry of a plugin is kept. A repeat from the same package and feature vanishes
  // silently; one from another owner is dropped with a report.
  for (ActivePlugin& p : plan.plugins) {
    auto same = std::find_if(plugins.begin(), plugins.end(), [&](const ActivePlugin& q) { return q.plugin == p.plugin; });
    if (same == plugins.end())
      plugins.push_back(std::move(p));
    else if (same->package != p.package || same->feature != p.feature)
      report(plan, "plugin:" + p.plugin, p.package, p.feature, same->package, same->feature, " collides at ");
  }
  plan.plugins = std::move(plugins);

  std::vector<ModGuardedWrite> writes;
  for (ModGuardedWrite& w : plan.writes) {
    // This comes before the comparisons so that only well-formed writes enter the accepted list.
    if (!write_shape_valid(w)) {
      plan.messages.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
      continue;
    }
    // Guest writes go to RAM only; anything else would reach device registers.
    if (w.target == kModTargetMainExe &&
        (w.address < 0 || w.address > 0xFFFFFFFFll ||
         (uint64_t(w.address) & 0x1FFFFFFF) + w.expected.size() > 0x800000)) {
      plan.messages.push_back(w.package + "/" + w.feature + ": main_exe write outside guest RAM at 0x" + hex(w.address));
      continue;
    }
    // Earlier writes win, so the order in which patches were collected decides which of two
    // conflicting writes stays.
    if (write_agrees(plan, w, writes)) writes.push_back(std::move(w));
  }
  plan.writes = std::move(writes);

  std::vector<ModDiscOverlay> overlays;
  for (ModDiscOverlay& o : plan.overlays)
    if (overlay_agrees(plan, o, overlays)) overlays.push_back(std::move(o));
  plan.overlays = std::move(overlays);

  // Must run before the messages are tested, because a control character has to stop the
  // fingerprint as well.
  refuse_control_characters(plan, selections);
  if (plan.messages.empty()) {
    const std::string text = mod_plan_text(plan, selections, disc_sha256);
    plan.fingerprint = mod_sha256_hex(text);
  }
}

}  // namespace VeldrunV4
