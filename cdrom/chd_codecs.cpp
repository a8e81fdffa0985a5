/*
 * Decompresses one CHD hunk at a time into a buffer whose size the caller already knows.
 * chd_codec_decompress picks the decoder by codec number, and a decoder succeeds only if it fills
 * its whole output. The plain codecs write straight to the destination. The CD codecs unpack
 * sector data and subcode into two halves of a scratch vector, then weave them into frames. FLAC
 * data comes without a stream header, so a made-up one is fed to libFLAC first through callbacks
 * that share one FlacSource.
 */
#include "cdrom/chd_codecs.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <utility>

#include "cdrom/cd_edc_ecc.h"

static const uint8_t kCdSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Each entry is the effect of one byte pushed through eight shifts, high bit first, with
// polynomial 0x1021. For index 1, 0x0100 reaches 0x8000 after seven shifts, and the eighth leaves
// 0x1021.
static const std::array<uint16_t, 256> kCrc16Table = [] {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint16_t c = (uint16_t)(i << 8);
    for (int b = 0; b < 8; b++) c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
    t[i] = c;
  }
  return t;
}();

// The register starts at 0xFFFF and gets no final XOR, so empty input returns 0xFFFF.
uint16_t chd_crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; i++) crc = (uint16_t)((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

bool chd_inflate_raw(const uint8_t* src, uint32_t src_len, uint8_t* dest, uint32_t dest_len) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Negative window bits select raw deflate, which has no zlib header and no checksum. Damage is
  // noticed here only if it breaks the decoding or leaves the output short.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = src_len;
  zs.next_out = dest;
  zs.avail_out = dest_len;
  int rc = inflate(&zs, Z_FINISH);
  // inflate can fill the output before it has seen the end of the stream and then reports
  // Z_BUF_ERROR, so a full output is the real test.
  bool ok = (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0;
  inflateEnd(&zs);
  return ok;
}

// LZMA1 without a stream header. The writer derives its properties from the
// hunk size (level 8, lc 3, lp 0, pb 2, dictionary reduced to fit the data);
// any dictionary at least that large decodes the data.
static uint32_t lzma_dict_size_for(uint32_t bytes) {
  uint32_t dict = 1u << 26;
  if (dict > bytes) {
    // The candidates run 4096, 6144, 8192, 12288 and so on, and the first that holds the data
    // wins: 18816 bytes get 24576. At 64 MiB or more the starting value is kept.
    for (unsigned i = 11; i <= 30; i++) {
      if (bytes <= (2u << i)) return 2u << i;
      if (bytes <= (3u << i)) return 3u << i;
    }
  }
  return dict;
}

static bool lzma_raw_decode(const uint8_t* src, uint32_t src_len, uint8_t* dest, uint32_t dest_len,
                            uint32_t dict_basis) {
  lzma_options_lzma opt;
  // The preset fills in the remaining options and returns true on failure. The four values set
  // after it must suit the writer's, because raw data carries no properties to read them from.
  if (lzma_lzma_preset(&opt, 6)) return false;
  opt.dict_size = lzma_dict_size_for(dict_basis);
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
  strm.next_in = src;
  strm.avail_in = src_len;
  strm.next_out = dest;
  strm.avail_out = dest_len;
  lzma_ret rc = LZMA_OK;
  // The data carries no end marker; decoding ends once the output is full.
  while (strm.avail_out > 0) {
    size_t before_in = strm.avail_in, before_out = strm.avail_out;
    rc = lzma_code(&strm, LZMA_RUN);
    if (rc != LZMA_OK) break;
    // A call that moves neither side has no usable input left, so the loop ends with the output
    // short and the decode fails.
    if (strm.avail_in == before_in && strm.avail_out == before_out) break;
  }
  bool ok = strm.avail_out == 0 && (rc == LZMA_OK || rc == LZMA_STREAM_END);
  lzma_end(&strm);
  return ok;
}

static bool zstd_decode(const uint8_t* src, uint32_t src_len, uint8_t* dest, uint32_t dest_len) {
  size_t n = ZSTD_decompress(dest, dest_len, src, src_len);
  // Data that decodes without error but to fewer bytes than wanted is a failure too.
  return !ZSTD_isError(n) && n == dest_len;
}

// ---- FLAC frames without a stream header ---------------------------------

namespace {

// The read callback takes its input from here and the write callback leaves its samples here. The
// header copy and the source data act as one stream, with pos counting across both.
struct FlacSource {
  uint8_t header[0x2a];
  const uint8_t* data;
  size_t data_len;
  size_t pos;  // over header then data
  uint8_t* out;          // big-endian 16-bit interleaved samples
  uint32_t want_frames;  // stereo sample frames wanted
  uint32_t got_frames;
  bool failed;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                        void* ctx) {
  FlacSource* s = (FlacSource*)ctx;
  size_t total = sizeof s->header + s->data_len;
  size_t n = 0;
  while (n < *bytes && s->pos < total) {
    // Positions 0 to 41 come from the header, and position 42 is data[0].
    buffer[n++] = s->pos < sizeof s->header ? s->header[s->pos] : s->data[s->pos - sizeof s->header];
    s->pos++;
  }
  *bytes = n;
  // Having no bytes left must be reported as the end of the stream, not as an empty success.
  return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// libFLAC needs this callback to work out the decode position, from which flac_decode_frames
// derives the bytes consumed.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* ctx) {
  *offset = ((FlacSource*)ctx)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* ctx) {
  FlacSource* s = (FlacSource*)ctx;
  // The output layout is fixed at four bytes per sample frame, so another channel count or sample
  // width cannot be stored and stops the decode.
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
    s->failed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // The last block may hold more frames than wanted; the extra ones are dropped so that `out` is
  // not overrun.
  for (uint32_t i = 0; i < frame->header.blocksize && s->got_frames < s->want_frames; i++, s->got_frames++) {
    // For frame 2 the left sample goes to bytes 8 and 9 and the right one to 10 and 11, so a left
    // value of 0x1234 is stored as 0x12, 0x34.
    uint8_t* o = s->out + (size_t)s->got_frames * 4;
    for (int ch = 0; ch < 2; ch++) {
      uint16_t v = (uint16_t)buffer[ch][i];
      o[ch * 2] = (uint8_t)(v >> 8);
      o[ch * 2 + 1] = (uint8_t)v;
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ctx) {
  ((FlacSource*)ctx)->failed = true;
}

}  // namespace

// Decodes `bytes` of big-endian stereo samples from FLAC frames at `src`; on
// success `consumed` is the number of source bytes the frames took.
static bool flac_decode_frames(const uint8_t* src, uint32_t src_len, uint8_t* out, uint32_t bytes,
                               uint32_t block_size, uint32_t* consumed) {
  // libFLAC expects stream information ahead of the frames. This template supplies it, and the
  // lines below patch in the block size, the rate and the channel count.
  static const uint8_t kHeader[0x2a] = {
      0x66, 0x4C, 0x61, 0x43, 0x80, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  FlacSource s;
  std::memcpy(s.header, kHeader, sizeof kHeader);
  // The smallest and largest block size get the same big-endian value: 2352 is 0x0930, so the
  // bytes are 0x09 and 0x30.
  s.header[0x08] = s.header[0x0a] = (uint8_t)(block_size >> 8);
  s.header[0x09] = s.header[0x0b] = (uint8_t)block_size;
  const uint32_t rate = 44100, channels = 2;
  // The 20-bit rate is spread over three bytes, the last shared with the channel count minus one.
  // 44100 is 0xAC44, which gives 0x0A, 0xC4 and 0x40, and the channel bit makes the last one 0x42.
  s.header[0x12] = (uint8_t)(rate >> 12);
  s.header[0x13] = (uint8_t)(rate >> 4);
  s.header[0x14] = (uint8_t)((rate << 4) | ((channels - 1) << 1));
  s.data = src;
  s.data_len = src_len;
  s.pos = 0;
  s.out = out;
  s.want_frames = bytes / 4;
  s.got_frames = 0;
  s.failed = false;

  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (!dec) return false;
  bool ok = false;
  if (FLAC__stream_decoder_init_stream(dec, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write, nullptr,
                                       flac_error, &s) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
      FLAC__stream_decoder_process_until_end_of_metadata(dec)) {
    // One call may deliver a block of samples or none at all, so progress is measured by
    // got_frames.
    while (!s.failed && s.got_frames < s.want_frames) {
      uint32_t before = s.got_frames;
      if (!FLAC__stream_decoder_process_single(dec)) break;
      FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec);
      if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
      // A pass without new samples is tolerated while input remains; once all of it has been
      // handed over, nothing more can come.
      if (s.got_frames == before && s.pos >= sizeof s.header + s.data_len) break;
    }
    // The decoder may have read ahead, so pos would overstate what the frames used. The decode
    // position is exact but includes the 42 header bytes, which are taken off, and the result must
    // lie within the source.
    FLAC__uint64 position = 0;
    if (!s.failed && s.got_frames == s.want_frames && FLAC__stream_decoder_get_decode_position(dec, &position) &&
        position >= sizeof s.header && position - sizeof s.header <= src_len) {
      *consumed = (uint32_t)(position - sizeof s.header);
      ok = true;
    }
  }
  // The decoder is freed on success and failure alike, once it exists.
  FLAC__stream_decoder_delete(dec);
  return ok;
}

// The writer's block size: a quarter of the bytes, halved until it fits a sector.
static uint32_t cd_flac_block_size(uint32_t bytes) {
  // Eight frames hold 18816 sector bytes: a quarter is 4704, and one halving gives 2352, which
  // fits.
  uint32_t bs = bytes / 4;
  while (bs > CHD_CD_SECTOR_BYTES) bs /= 2;
  return bs;
}

static bool flac_plain_decode(const uint8_t* src, uint32_t src_len, uint8_t* dest, uint32_t dest_len) {
  // Plain "flac" hunks start with an endianness byte: 'L' or 'B'.
  if (src_len < 1 || (src[0] != 'L' && src[0] != 'B') || (dest_len & 3)) return false;
  // The limit is 2048 here, not the sector size: a 19584-byte hunk goes 4896, 2448, 1224.
  uint32_t bs = dest_len / 4;
  while (bs > 2048) bs /= 2;
  uint32_t consumed;
  if (!flac_decode_frames(src + 1, src_len - 1, dest, dest_len, bs, &consumed)) return false;
  // flac_write stores big-endian samples, so only 'L' hunks need their byte pairs swapped.
  if (src[0] == 'L')
    for (uint32_t i = 0; i + 1 < dest_len; i += 2) std::swap(dest[i], dest[i + 1]);
  return true;
}

// ---- CD codecs: sector data and subcode compressed apart ------------------

enum class CdBase { Zlib, Lzma, Zstd };

static bool base_decode(CdBase b, const uint8_t* src, uint32_t len, uint8_t* dest, uint32_t dest_len) {
  switch (b) {
    case CdBase::Zlib: return chd_inflate_raw(src, len, dest, dest_len);
    // The dictionary is sized from this one stream's length, not from the whole hunk.
    case CdBase::Lzma: return lzma_raw_decode(src, len, dest, dest_len, dest_len);
    case CdBase::Zstd: return zstd_decode(src, len, dest, dest_len);
  }
  return false;
}

// Puts the separated streams back into 2448-byte frames.
static void cd_interleave(const uint8_t* sectors, const uint8_t* subcode, uint32_t frames, uint8_t* dest) {
  for (uint32_t f = 0; f < frames; f++) {
    std::memcpy(dest + (size_t)f * CHD_CD_FRAME_BYTES, sectors + (size_t)f * CHD_CD_SECTOR_BYTES,
                CHD_CD_SECTOR_BYTES);
    std::memcpy(dest + (size_t)f * CHD_CD_FRAME_BYTES + CHD_CD_SECTOR_BYTES,
                subcode + (size_t)f * CHD_CD_SUBCODE_BYTES, CHD_CD_SUBCODE_BYTES);
  }
}

static bool cd_decode(CdBase sector_codec, CdBase subcode_codec, const uint8_t* src, uint32_t src_len,
                      uint8_t* dest, uint32_t dest_len, std::vector<uint8_t>& scratch) {
  // The source holds a bitmap with one bit per frame, the length of the sector stream, that
  // stream, and then the subcode stream up to the end. Eight frames make 19584 bytes, so the
  // length takes two bytes, the bitmap one, and the header three in all.
  uint32_t frames = dest_len / CHD_CD_FRAME_BYTES;
  if (frames == 0) return false;
  uint32_t len_bytes = dest_len < 65536 ? 2 : 3;
  uint32_t ecc_bytes = (frames + 7) / 8;
  uint32_t header_bytes = ecc_bytes + len_bytes;
  if (src_len < header_bytes) return false;
  uint32_t base_len = ((uint32_t)src[ecc_bytes] << 8) | src[ecc_bytes + 1];
  if (len_bytes > 2) base_len = (base_len << 8) | src[ecc_bytes + 2];
  // Subtracting from src_len cannot wrap, because the header size was checked above; adding to
  // base_len could.
  if (base_len > src_len - header_bytes) return false;

  // The caller owns the vector, so its storage can serve later hunks. All the sectors come first
  // and the subcode follows directly behind them.
  scratch.resize((size_t)frames * CHD_CD_FRAME_BYTES);
  uint8_t* sectors = scratch.data();
  uint8_t* subcode = sectors + (size_t)frames * CHD_CD_SECTOR_BYTES;
  if (!base_decode(sector_codec, src + header_bytes, base_len, sectors, frames * CHD_CD_SECTOR_BYTES)) return false;
  if (!base_decode(subcode_codec, src + header_bytes + base_len, src_len - header_bytes - base_len, subcode,
                   frames * CHD_CD_SUBCODE_BYTES))
    return false;
  cd_interleave(sectors, subcode, frames, dest);

  // Frames whose sync and ECC the writer dropped (it only drops what it can
  // rebuild exactly): put the sync back and recompute the ECC.
  for (uint32_t f = 0; f < frames; f++) {
    // Bits count from the lowest up: frame 10 is byte 1, mask 0x04. This has to wait until the
    // frames are interleaved, since the repair is made in `dest`.
    if (!(src[f / 8] & (1u << (f % 8)))) continue;
    uint8_t* sector = dest + (size_t)f * CHD_CD_FRAME_BYTES;
    std::memcpy(sector, kCdSync, sizeof kCdSync);
    cd_ecc_generate(sector);
  }
  return true;
}

static bool cd_flac_decode(const uint8_t* src, uint32_t src_len, uint8_t* dest, uint32_t dest_len,
                           std::vector<uint8_t>& scratch) {
  uint32_t frames = dest_len / CHD_CD_FRAME_BYTES;
  if (frames == 0) return false;
  scratch.resize((size_t)frames * CHD_CD_FRAME_BYTES);
  uint8_t* sectors = scratch.data();
  uint8_t* subcode = sectors + (size_t)frames * CHD_CD_SECTOR_BYTES;
  uint32_t sector_bytes = frames * CHD_CD_SECTOR_BYTES;
  uint32_t consumed = 0;
  if (!flac_decode_frames(src, src_len, sectors, sector_bytes, cd_flac_block_size(sector_bytes), &consumed))
    return false;
  // This format stores no length for the sector part, so the subcode can be found only through the
  // byte count the FLAC decoder reports. The subcode itself is always raw deflate.
  if (!chd_inflate_raw(src + consumed, src_len - consumed, subcode, frames * CHD_CD_SUBCODE_BYTES)) return false;
  cd_interleave(sectors, subcode, frames, dest);
  return true;
}

// Keep this list in step with the switch in chd_codec_decompress; a codec named only here would
// pass this test and then come back as an unsupported format.
bool chd_codec_supported(uint32_t codec) {
  switch (codec) {
    case CHD_CODEC_ZLIB:
    case CHD_CODEC_LZMA:
    case CHD_CODEC_ZSTD:
    case CHD_CODEC_FLAC:
    case CHD_CODEC_CD_ZLIB:
    case CHD_CODEC_CD_LZMA:
    case CHD_CODEC_CD_ZSTD:
    case CHD_CODEC_CD_FLAC: return true;
    default: return false;
  }
}

// Only the CD codecs use scratch. Every decoder failure maps to the same error, and `dest` may
// already be partly written by then.
ChdError chd_codec_decompress(uint32_t codec, const uint8_t* src, uint32_t src_len, uint8_t* dest,
                              uint32_t dest_len, std::vector<uint8_t>& scratch) {
  bool ok = false;
  switch (codec) {
    case CHD_CODEC_ZLIB: ok = chd_inflate_raw(src, src_len, dest, dest_len); break;
    case CHD_CODEC_LZMA: ok = lzma_raw_decode(src, src_len, dest, dest_len, dest_len); break;
    case CHD_CODEC_ZSTD: ok = zstd_decode(src, src_len, dest, dest_len); break;
    case CHD_CODEC_FLAC: ok = flac_plain_decode(src, src_len, dest, dest_len); break;
    case CHD_CODEC_CD_ZLIB: ok = cd_decode(CdBase::Zlib, CdBase::Zlib, src, src_len, dest, dest_len, scratch); break;
    case CHD_CODEC_CD_LZMA: ok = cd_decode(CdBase::Lzma, CdBase::Zlib, src, src_len, dest, dest_len, scratch); break;
    case CHD_CODEC_CD_ZSTD: ok = cd_decode(CdBase::Zstd, CdBase::Zstd, src, src_len, dest, dest_len, scratch); break;
    case CHD_CODEC_CD_FLAC: ok = cd_flac_decode(src, src_len, dest, dest_len, scratch); break;
    default: return CHDERR_UNSUPPORTED_FORMAT;
  }
  return ok ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
}
