// Shared helpers of the texture-pack tests: scratch folders and files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A fresh empty folder under the system's temporary folder.
std::string tex_temp_dir(const char* tag);
void tex_write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void tex_write_text(const std::string& path, const std::string& text);
std::vector<uint8_t> tex_read_file(const std::string& path);
// A PNG of the given RGBA8 pixels (the dump writer's encoder).
std::vector<uint8_t> tex_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> tex_png_filled(uint32_t w, uint32_t h, uint32_t rgba);
// File names in a folder, sorted.
std::vector<std::string> tex_list(const std::string& dir);
