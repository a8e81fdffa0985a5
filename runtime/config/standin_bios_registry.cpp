// STAND-IN for the BIOS module registry (see standin_bios_registry.h).
#include "runtime/config/standin_bios_registry.h"

#include <cstdio>
#include <string>

#include "runtime/config/bios_catalog.h"

// Holds borrowed pointers, so a registered descriptor must outlive its use here. Only the first
// s_count entries are valid.
static const BiosModuleDescriptor* s_modules[8];
static int s_count = 0;
static int s_builder = 0;
static int s_cached = 0;
static const BiosModuleDescriptor* s_obtain_result = nullptr;
static std::string s_obtain_error;
static int s_obtain_calls = 0;
static std::string s_model_name;

// Duplicates are recognised by address, not content, and succeed without a second entry. That
// check comes before the capacity check, so repeating a known module still returns 1 when all
// eight slots are taken.
int bios_module_register(const BiosModuleDescriptor* d) {
  if (!d || !d->image) return 0;
  for (int i = 0; i < s_count; ++i)
    if (s_modules[i] == d) return 1;
  if (s_count == 8) return 0;
  s_modules[s_count++] = d;
  return 1;
}

int bios_module_count() { return s_count; }
const BiosModuleDescriptor* bios_module_get(int i) {
  return i >= 0 && i < s_count ? s_modules[i] : nullptr;
}


int bios_module_builder_available(const char* exe_dir) {
  return exe_dir && *exe_dir && s_builder;
}

// A name set by a test overrides the catalogue. The pointer then refers to s_model_name and is
// good only until that name is changed or reset.
const char* bios_model_name(uint32_t crc, uint64_t size) {
  if (!s_model_name.empty()) return size == kBiosImageSize ? s_model_name.c_str() : nullptr;
  const BiosProfile* p = bios_catalog_find(crc, size);
  return p ? p->display_name : nullptr;
}

int bios_module_cached(const char*, const char*) { return s_cached; }

// Ignores the paths and the build flag. A preset module is also registered, so a later registry
// walk finds it; err is written only when there is none.
const BiosModuleDescriptor* bios_module_obtain(const char*, const char*, int, char* err,
                                               size_t err_len) {
  ++s_obtain_calls;
  if (!s_obtain_result && err && err_len) snprintf(err, err_len, "%s", s_obtain_error.c_str());
  if (s_obtain_result) bios_module_register(s_obtain_result);
  return s_obtain_result;
}

// The state is shared by the whole process, so without this call one test's settings carry over
// into the next.
void standin_bios_registry_reset() {
  s_count = 0;
  s_builder = 0;
  s_cached = 0;
  s_obtain_result = nullptr;
  s_obtain_error.clear();
  s_obtain_calls = 0;
  s_model_name.clear();
}
void standin_bios_set_builder(int available, int cached) {
  s_builder = available;
  s_cached = cached;
}
void standin_bios_set_obtain(const BiosModuleDescriptor* result, const char* error) {
  s_obtain_result = result;
  s_obtain_error = error ? error : "";
}
int standin_bios_obtain_calls() { return s_obtain_calls; }
void standin_bios_set_model_name(const char* name) { s_model_name = name ? name : ""; }
