// Image files through OpenImageIO, converted to and from the host's pixels:
// four channels, alpha first, straight colour, 8-bit 0-255, 16-bit 0-32768 or
// float (0-1 nominal, any value kept).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <OpenImageIO/oiioversion.h>

#include "minihost/image.h"

OIIO_NAMESPACE_BEGIN
class ImageInput;
OIIO_NAMESPACE_END

// The largest side the host can place (its output bounds are 16-bit).
constexpr int32_t kMaxImageSide = 30000;
// The largest layer side: the output of a layer is two pixels wider and
// taller than the deformed box, and must itself fit kMaxImageSide.
constexpr int32_t kMaxLayerSide = kMaxImageSide - 2;

// The working depths --depth names: "8", "16", "half" or "float"; empty for the input's.
bool IsDepthName(const std::string& name);

// What a file held beyond the pixels the host works with.
struct PictureInfo {
    bool half = false; // 16-bit float channels
    // Where the pixels lie in the file's full picture (OpenEXR's data and
    // display windows); 0 for formats without them.
    int32_t x = 0;
    int32_t y = 0;
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    // An integer file deeper than 8 bits, read into float (where every one of
    // its values is exact): its bits per sample, which the output keeps; 0
    // for any other file, or when --depth chose the working depth.
    int bits = 0;
};

// depth: empty keeps the file's depth (8-bit stays 8; half and float files,
// and 16-bit ones, whose 65,536 levels the host's 16 bits cannot hold, are
// float); a depth name converts ("half" reads as float). info, when given,
// receives what the file held. keepPremultiplied: a float picture of a file
// whose colour is premultiplied (OpenEXR, associated TIFF) stays so, colour
// under alpha 0 included, instead of being divided by alpha.
minihost::Image ReadPicture(const std::string& path, const std::string& depth, PictureInfo* info = nullptr,
                            bool keepPremultiplied = false);
// The same for a file already open, at the subimage it is on (a movie's frame);
// `path` names it in messages.
minihost::Image ReadOpenedPicture(OIIO::ImageInput& in, const std::string& path, const std::string& depth,
                                  PictureInfo* info = nullptr, bool keepPremultiplied = false);

// A 16-bit file value (0..65535) as the host's 16-bit value (0..32768), and
// back: the conversions ReadPicture and WritePicture make, for raw frames.
uint16_t HostValueOf16(uint16_t file);
uint16_t FileValueOf16(uint16_t host);
// A 16-bit file value as the float a 16-bit file is read into, and back:
// every one of the 65,536 levels survives the round trip.
float FloatOf16(uint16_t file);
uint16_t SixteenOfFloat(float f);

// One "lattifold: TEXT" line on standard error, also while the image
// libraries' own output is silenced on another thread.
void SayOnStandardError(const std::string& text);

// Fails (one line naming the path) unless it names a regular file that opens:
// a FIFO would block the image library's open, /dev/zero its format probe.
void CheckReadable(const std::string& path);

// Whether a float picture goes to OpenEXR (and TIFF) as half: --depth half,
// or a half input with the input's depth.
bool WritesHalf(const std::string& depth, const PictureInfo& input);

// Where the picture sits relative to the layer's top-left, and the layer's
// size: OpenEXR records both (data and display window), PNG the position
// (oFFs), TIFF the position when it is not negative (XPOSITION, YPOSITION).
struct Placement {
    int32_t x = 0;
    int32_t y = 0;
    int32_t layerWidth = 0;
    int32_t layerHeight = 0;
    bool half = false; // a float picture is stored as half where the format has it
    // A float picture read from an integer file of this many bits goes out
    // as integers again (16 bits; DPX keeps 10 and 12), not as float; 0: float.
    int bits = 0;
};

// Checks that `path` names a format the image library can write; called
// before any work so that a bad name fails at once.
void CheckOutputFormat(const std::string& path);

// Threads files are decoded and compressed on (OpenEXR's pool, as many of
// OpenImageIO's for TIFF strips, our PNG encoder's), at most the hardware
// threads; 0 leaves every hardware thread. The pixels never depend on it,
// nor do PNG's bytes.
void UseImageLibraryThreads(int threads);

// --compression for the file `path` names: OpenEXR's names (zip, piz, dwaa,
// none, ...), deflate with a level (deflate:6) or none for PNG and TIFF.
// Refuses (usage) a name its format does not take, or any for other formats.
void CheckCompression(const std::string& path, const std::string& compression);

// Writes atomically (temporary file, then rename). A premultiplied picture
// goes to OpenEXR as it is and to other formats made straight. Float pictures keep their
// values in OpenEXR and TIFF; other formats get them clamped to 0..1, which
// is said once on standard error. Safe to call
// from several threads at once for different paths.
// `compression`: as CheckCompression takes it; empty: zip for OpenEXR, deflate:6 for PNG and TIFF.
void WritePicture(const std::string& path, const minihost::Image& picture, const Placement& placement,
                  const std::string& compression = {});
