// Donor media: checks that a player-supplied file, N64 ROM or PlayStation
// disc image is exactly the media a resource declares, and hands back its
// bytes in one canonical form.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct DiscImage;

namespace VeldrunV4 {

using ModMediaBytes = std::shared_ptr<std::vector<uint8_t>>;

// Formats "file", "n64-rom" (normalised to big-endian order) and "psx-disc"
// (the user data of the data track). `bytes` is set on success only.
bool mod_verify_donor_media(const std::filesystem::path& path, const std::string& format, uint64_t size,
                            const std::string& sha256, ModMediaBytes& bytes, std::string* error);
// 2048 user-data bytes of one sector; throws std::runtime_error on failure.
void mod_read_donor_sector(DiscImage* disc, uint32_t lba, uint8_t* destination);

}  // namespace VeldrunV4
