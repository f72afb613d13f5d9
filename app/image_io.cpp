#include "image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <type_traits>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "atomic_file.h"
#include "failure.h"
#include "png_encoder.h"
#include "progress.h"

namespace {

namespace oiio = OIIO;

constexpr int kStripRows = 64;

// Threads the image libraries and our PNG encoder work on (--threads); 0:
// every hardware thread. More than those only take memory: a thread pool of
// 512 under a limit on the address space fails to start.
std::atomic<int> fileThreads{0};
int HardwareThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }
int FileThreads() {
    const int given = fileThreads.load();
    return given > 0 ? std::min(given, HardwareThreads()) : HardwareThreads();
}

// Runs part(thread, first, end) over rows 0..count-1 in runs of rows, one
// run to each file thread (this one among them); `part` must not throw.
int PartThreads(int count) { return std::clamp(FileThreads(), 1, std::max(1, count / 8)); }
template <typename Part> void OnFileThreads(int count, const Part& part) {
    const int threads = PartThreads(count);
    const auto run = [&](int t) {
        part(t, int(int64_t(count) * t / threads), int(int64_t(count) * (t + 1) / threads));
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(run, t);
        } catch (const std::exception&) {
            // No room for a thread (std::system_error, or std::bad_alloc under
            // an address-space limit the render's workers fill): this one does it.
            run(t);
        }
    }
    run(0);
    for (std::thread& t : pool)
        t.join();
}

// Rows read or written in one call. The libraries decode and compress the
// strips, tiles and blocks of one call on their threads (TIFF strips on
// OpenImageIO's pool, OpenEXR's blocks of 16 or 32 rows on its own) and
// wait for the last before the call returns: a call spans a whole number of
// blocks for every thread: as many rounds of them as fit in kChunkBytes
// (which the libraries copy once or twice more), else as many rounds as fit
// in kRoundBytes (OpenEXR's float rows, 61 KB at 4K: two rounds), else as
// many blocks as fit in kChunkBytes, at least one. The TIFF files we write
// have strips of kBlockRows: two rounds of a 4K 8-bit frame fit, so that
// one slow strip holds up half as much.
constexpr size_t kChunkBytes = size_t{8} << 20;
constexpr size_t kRoundBytes = size_t{32} << 20;
constexpr int kBlockRows = 16;
int ChunkRows(size_t rowBytes, int height, int multiple) {
    const size_t unit = size_t(std::lcm(kBlockRows, std::max(multiple, 1)));
    const size_t round = unit * size_t(FileThreads());
    const size_t fits = kChunkBytes / std::max<size_t>(rowBytes, 1);
    const size_t rounds = kRoundBytes / (round * std::max<size_t>(rowBytes, 1));
    const size_t rows = fits >= round ? fits / round * round
                        : rounds > 0  ? rounds * round
                                      : std::max(unit, fits / unit * unit);
    return static_cast<int>(std::min(rows, (size_t(std::max(height, 1)) + unit - 1) / unit * unit));
}

// libpng prints every error to standard error itself before the image library
// passes it on; the command reports it once, in its own "lattifold: " line.
// While one lives, whatever the libraries print to standard error is dropped.
// Plates are read on several threads at once: the first one in silences the
// stream and the last one out gives it back, and the command's own lines go
// to the real stream meanwhile (SayOnStandardError).
class QuietLibraryOutput {
public:
    QuietLibraryOutput() {
        const std::lock_guard guard(lock_);
        if (count_++ > 0) return;
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietLibraryOutput() {
        const std::lock_guard guard(lock_);
        if (--count_ > 0 || saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QuietLibraryOutput(const QuietLibraryOutput&) = delete;
    QuietLibraryOutput& operator=(const QuietLibraryOutput&) = delete;

    static void Say(const std::string& line) {
        const std::lock_guard guard(lock_);
        std::fflush(stderr);
        const int fd = saved_ >= 0 ? saved_ : STDERR_FILENO;
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += size_t(n);
        }
    }

private:
    static inline std::mutex lock_;
    static inline int count_ = 0;
    static inline int saved_ = -1;
};

// The library's first message: it may pile up one per strip of a damaged file.
std::string OneLine(std::string text, const char* silent = "unknown error") {
    while (!text.empty() && (text.front() == '\n' || text.front() == ' '))
        text.erase(0, 1);
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? silent : text;
}

// 16-bit file values (0..65535) to the host's 0..32768, rounded.
inline uint16_t From16(uint64_t v) { return static_cast<uint16_t>((v * 65536u + 65535u) / 131070u); }
inline uint16_t FromUnit(float f) {
    f = std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f);
    return static_cast<uint16_t>(std::lround(f * 32768.0f));
}
inline uint16_t To16(uint64_t v) {
    v = std::min<uint64_t>(v, 32768u); // 16-bit channels never exceed 32768; above it would wrap
    return static_cast<uint16_t>((v * 65535u * 2u + 32768u) / 65536u);
}
inline uint8_t Deep8To8(uint64_t v) {
    v = std::min<uint64_t>(v, 32768u);
    return static_cast<uint8_t>((v * 255u * 2u + 32768u) / 65536u);
}
inline uint16_t Shallow8To16(uint64_t v) { return static_cast<uint16_t>((v * 32768u * 2u + 255u) / 510u); }

std::string FormatName(const std::string& path) {
    auto out = oiio::ImageOutput::create(path);
    if (!out) {
        oiio::geterror(); // clear the library's pending message
        return {};
    }
    return out->format_name();
}

// Picks the source channels: grey, or red-green-blue, and the alpha channel.
struct ChannelMap {
    int colour[3];
    int alpha;
    // Set when a float value read into integers lay outside 0..1; rows are read on several threads.
    std::atomic<bool>* clamped = nullptr;
};

ChannelMap MapChannels(const oiio::ImageSpec& spec) {
    ChannelMap map{};
    map.alpha = spec.alpha_channel;
    std::vector<int> colour;
    for (int c = 0; c < spec.nchannels && colour.size() < 3; ++c)
        if (c != map.alpha) colour.push_back(c);
    if (colour.empty()) colour.push_back(0);
    for (int k = 0; k < 3; ++k)
        map.colour[k] = colour.size() >= 3 ? colour[k] : colour[0];
    return map;
}

// The image library writes through this into the temporary file, so that
// every write is checked: libraries that write with stdio lose the error of a
// full disk at their unchecked fclose.
class AtomicFileStream final : public oiio::Filesystem::IOProxy {
public:
    explicit AtomicFileStream(AtomicFile& file) : IOProxy(file.TemporaryPath(), Write), file_(file) {}
    const char* proxytype() const override { return "lattifold-atomic"; }
    void close() override { m_mode = Closed; }
    size_t read(void* buf, size_t size) override {
        const size_t n = pread(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    size_t write(const void* buf, size_t size) override {
        const size_t n = pwrite(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    size_t pread(void* buf, size_t size, int64_t offset) override { return file_.ReadAt(buf, size, uint64_t(offset)); }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override {
        return file_.WriteAt(buf, size, uint64_t(offset)) ? size : 0;
    }
    size_t size() const override { return size_t(file_.Size()); }

private:
    AtomicFile& file_;
};

// For the few formats whose writer takes no stream and writes by name: read
// the file back whole, so that a short one is not taken for written.
void CheckWrittenByName(const std::string& path, const std::string& written) {
    auto in = oiio::ImageInput::open(written);
    bool whole = in != nullptr;
    if (whole) {
        const oiio::ImageSpec& spec = in->spec();
        std::vector<float> pixels(size_t(spec.width) * size_t(spec.height) * size_t(spec.nchannels));
        whole = in->read_image(0, 0, 0, spec.nchannels, oiio::TypeDesc::FLOAT, pixels.data());
        in->close();
    }
    if (!whole) Fail(path + ": cannot write: the file written cannot be read back: " + OneLine(oiio::geterror()));
}

// TIFF compressions the image library decodes; with any other it reads
// zeros without complaint.
bool KnownTiffCompression(int code) {
    static constexpr int kKnown[] = {1,     2,     3,     4,     5,     6,     7,     8,     32766, 32771, 32773,
                                     32809, 32909, 32946, 34661, 34676, 34677, 34887, 34925, 50000, 50001};
    return std::find(std::begin(kKnown), std::end(kKnown), code) != std::end(kKnown);
}

// How many bytes of our picture one byte of the file can hold at most, by
// the format's compression: deflate (PNG) shrinks at most 1032 to 1 and a
// grey file becomes four 16-bit channels (8 x); a JPEG block of 64 pixels
// takes at least one bit per component; raw formats hold a 1-bit grey pixel
// per bit at the least (64 x). Others (OpenEXR, compressed TIFF) get a wide
// bound. A header claiming more than its file can hold is refused before
// the picture is allocated; below kSmallPicture nothing is checked.
constexpr uint64_t kSmallPicture = uint64_t{16} << 20;
uint64_t MaxExpansion(const std::string& format, const oiio::ImageSpec& spec) {
    if (format == "png") return 8 * 1032;
    if (format == "jpeg") return 4096;
    if (format == "dpx" || format == "bmp" || format == "pnm") return 64;
    if (format == "tiff" && spec.get_int_attribute("tiff:Compression", 1) == 1) return 64;
    return 16384;
}

uint64_t BytesOnDisk(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// OpenEXR's library makes each attribute of a header at its declared size
// while it opens the file, before any check of ours: a 1 KB file claiming a
// 2 GB string took 2 GB. An attribute's value must be in the file. Returns
// what does not fit, or "" (also for anything that is not OpenEXR, or that
// the library refuses by itself).
std::string ExrHeaderProblem(const std::string& path, uint64_t fileBytes) {
    std::ifstream in(path, std::ios::binary);
    unsigned char start[8] = {};
    if (!in.read(reinterpret_cast<char*>(start), sizeof start) || start[0] != 0x76 || start[1] != 0x2f ||
        start[2] != 0x31 || start[3] != 0x01)
        return "";
    const bool multipart = (start[5] & 0x10) != 0; // flag 0x1000 of the version word
    const auto readName = [&](std::string& name) {
        name.clear();
        for (char c; in.get(c);) {
            if (c == '\0') return true;
            if (name.size() == 255) return false;
            name += c;
        }
        return false;
    };
    // One header a part; a multi-part file ends the list with an empty one.
    std::string name, type;
    for (bool more = true; more;) {
        bool any = false;
        while (readName(name) && !name.empty()) {
            any = true;
            unsigned char p[4];
            if (!readName(type) || !in.read(reinterpret_cast<char*>(p), 4)) return "";
            const int32_t size =
                int32_t(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
            const uint64_t at = static_cast<uint64_t>(in.tellg());
            if (size < 0 || at > fileBytes || uint64_t(size) > fileBytes - at)
                return "its header's \"" + name + "\" claims " + std::to_string(size) +
                       " bytes, more than the file holds";
            in.seekg(size, std::ios::cur);
        }
        if (!in) return "";
        more = multipart && any;
    }
    return "";
}

// The DPX reader makes the user data at the size the header gives, before
// any check of ours: an 8 KB file claiming 980 MB took 3 GB. It must be in
// the file (all ones means "none"). Returns what does not fit, or "".
std::string DpxHeaderProblem(const std::string& path, uint64_t fileBytes) {
    unsigned char header[36] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return "";
    const bool big = std::memcmp(header, "SDPX", 4) == 0;
    if (!big && std::memcmp(header, "XPDS", 4) != 0) return "";
    uint32_t user = 0;
    for (int i = 0; i < 4; ++i)
        user |= uint32_t{header[32 + i]} << (big ? 24 - 8 * i : 8 * i);
    if (user != UINT32_MAX && user > fileBytes)
        return "its header's user data claims " + std::to_string(user) + " bytes, more than the file holds";
    return "";
}

// libpng makes each chunk but the pixels (IDAT, read in pieces) whole at the
// length the chunk gives (a 390-byte file claiming 1.6 GB took 1.7 GB). None
// can be longer than the file; a file cut inside its pixels is left to the
// library, which says so.
std::string PngChunkProblem(const std::string& path, uint64_t fileBytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8) || std::memcmp(head, kSignature, 8) != 0) return "";
    while (in.read(reinterpret_cast<char*>(head), 8)) {
        const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
        std::string type(reinterpret_cast<const char*>(head + 4), 4);
        for (char& c : type)
            if (!std::isalpha(static_cast<unsigned char>(c))) c = '?';
        if (type != "IDAT" && length > fileBytes)
            return "its " + type + " chunk claims " + std::to_string(length) + " bytes, more than the file holds";
        if (type == "IEND") break;
        in.seekg(std::streamoff(length) + 4, std::ios::cur); // the data and the CRC
    }
    return "";
}

// A DPX holds its pixels raw after the header: the least the rows take,
// packed without padding, must be in the file, or the reader makes pixels up.
uint64_t DpxLeastBytes(const std::string& path, const oiio::ImageSpec& spec) {
    unsigned char header[8] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return UINT64_MAX;
    const bool big = std::memcmp(header, "SDPX", 4) == 0;
    uint32_t offset = 0;
    for (int i = 0; i < 4; ++i)
        offset |= uint32_t{header[4 + i]} << (big ? 24 - 8 * i : 8 * i);
    const int bits = spec.get_int_attribute("oiio:BitsPerSample", int(spec.format.size() * 8));
    return offset + uint64_t(spec.width) * uint64_t(spec.height) * uint64_t(spec.nchannels) * uint64_t(bits) / 8;
}

// One file pixel as alpha, red, green, blue: an 8-bit file's values as they
// are (0..255), any other file's at the host's 16-bit scale (0..32768).
// Premultiplied float colour is divided by alpha, and is 0 under alpha 0.
inline void FilePixel(const uint8_t* s, const ChannelMap& map, bool, uint16_t v[4]) {
    v[0] = map.alpha >= 0 ? s[map.alpha] : 255;
    for (int k = 0; k < 3; ++k)
        v[k + 1] = s[map.colour[k]];
}
inline void FilePixel(const uint16_t* s, const ChannelMap& map, bool, uint16_t v[4]) {
    v[0] = map.alpha >= 0 ? From16(s[map.alpha]) : 32768;
    for (int k = 0; k < 3; ++k)
        v[k + 1] = From16(s[map.colour[k]]);
}
inline void FilePixel(const float* s, const ChannelMap& map, bool premultiplied, uint16_t v[4]) {
    const float a = map.alpha >= 0 ? std::clamp(s[map.alpha], 0.0f, 1.0f) : 1.0f;
    v[0] = FromUnit(a);
    bool outside = map.alpha >= 0 && !(s[map.alpha] >= 0.0f && s[map.alpha] <= 1.0f);
    for (int k = 0; k < 3; ++k) {
        float c = s[map.colour[k]];
        if (premultiplied) c = a > 0.0f ? c / a : 0.0f;
        outside |= !(c >= 0.0f && c <= 1.0f);
        v[k + 1] = FromUnit(c);
    }
    if (outside && map.clamped) map.clamped->store(true, std::memory_order_relaxed);
}

// A FilePixel value at the picture's depth.
template <typename FileT, typename PixelT> inline PixelT AtPictureDepth(uint16_t v) {
    constexpr bool fileDeep = !std::is_same_v<FileT, uint8_t>;
    constexpr bool pictureDeep = std::is_same_v<PixelT, uint16_t>;
    if constexpr (fileDeep == pictureDeep)
        return static_cast<PixelT>(v);
    else if constexpr (pictureDeep)
        return Shallow8To16(v);
    else
        return Deep8To8(v);
}

// One row of file values (nch to a pixel) as the picture's pixels.
template <typename FileT, typename PixelT>
void ReadRow(const FileT* values, int width, int nch, const ChannelMap& map, bool premultiplied, PixelT* out) {
    for (int x = 0; x < width; ++x, values += nch, out += 4) {
        uint16_t v[4];
        FilePixel(values, map, premultiplied, v);
        for (int k = 0; k < 4; ++k)
            out[k] = AtPictureDepth<FileT, PixelT>(v[k]);
    }
}

// Float pictures keep every value. Premultiplied colour is divided by a
// positive alpha; under alpha 0 or below it stays as it is.
template <>
void ReadRow(const float* values, int width, int nch, const ChannelMap& map, bool premultiplied, float* out) {
    for (int x = 0; x < width; ++x, values += nch, out += 4) {
        const float a = map.alpha >= 0 ? values[map.alpha] : 1.0f;
        out[0] = a;
        for (int k = 0; k < 3; ++k) {
            const float c = values[map.colour[k]];
            out[k + 1] = premultiplied && a > 0.0f ? c / a : c;
        }
    }
}

template <typename T>
constexpr oiio::TypeDesc::BASETYPE kFileType = std::is_same_v<T, uint8_t>    ? oiio::TypeDesc::UINT8
                                               : std::is_same_v<T, uint16_t> ? oiio::TypeDesc::UINT16
                                                                             : oiio::TypeDesc::FLOAT;

// One row of pixels in file order (R, G, B, then A when nch is 4). A float
// file's colour is premultiplied when `premultiply` (OpenEXR); integer
// pictures always go to float premultiplied, as only OpenEXR takes them so.
template <typename PixelT, typename FileT>
void WriteRow(const PixelT* pixels, int width, int nch, [[maybe_unused]] bool premultiply, FileT* values) {
    for (int x = 0; x < width; ++x, pixels += 4, values += nch) {
        for (int k = 0; k < nch; ++k) {
            const uint32_t value = pixels[(k + 1) % 4];
            if constexpr (std::is_same_v<FileT, float>) {
                constexpr float scale = std::is_same_v<PixelT, uint16_t> ? 1.0f / 32768.0f : 1.0f / 255.0f;
                const float f = static_cast<float>(value) * scale;
                values[k] = k == 3 ? f : f * static_cast<float>(pixels[0]) * scale;
            } else if constexpr (std::is_same_v<FileT, uint16_t>) {
                static_assert(std::is_same_v<PixelT, uint16_t>, "16-bit files are written from 16-bit pictures");
                values[k] = To16(value);
            } else if constexpr (std::is_same_v<PixelT, uint16_t>) {
                values[k] = Deep8To8(value);
            } else {
                values[k] = static_cast<uint8_t>(value);
            }
        }
    }
}

// A float picture from a 16-bit file back to 16 bits: every level it read
// comes back as it was.
template <> void WriteRow(const float* pixels, int width, int nch, bool, uint16_t* values) {
    for (int x = 0; x < width; ++x, pixels += 4, values += nch)
        for (int k = 0; k < nch; ++k) {
            values[k] = SixteenOfFloat(pixels[(k + 1) % 4]);
        }
}

template <> void WriteRow(const float* pixels, int width, int nch, bool premultiply, float* values) {
    for (int x = 0; x < width; ++x, pixels += 4, values += nch) {
        const float a = pixels[0];
        for (int k = 0; k < 3; ++k)
            values[k] = premultiply && nch == 4 ? pixels[k + 1] * a : pixels[k + 1];
        if (nch == 4) values[3] = a;
    }
}

} // namespace

bool IsDepthName(const std::string& name) { return name == "8" || name == "16" || name == "half" || name == "float"; }

bool WritesHalf(const std::string& depth, const PictureInfo& input) {
    return depth == "half" || (depth.empty() && input.half);
}

uint16_t HostValueOf16(uint16_t file) { return From16(file); }
uint16_t FileValueOf16(uint16_t host) { return To16(host); }

float FloatOf16(uint16_t file) {
    // As the image library converts a 16-bit file's values when it reads them into float.
    static const std::vector<float> table = [] {
        std::vector<uint16_t> levels(65536);
        for (size_t v = 0; v < levels.size(); ++v)
            levels[v] = static_cast<uint16_t>(v);
        std::vector<float> floats(levels.size());
        oiio::convert_pixel_values(oiio::TypeDesc::UINT16, levels.data(), oiio::TypeDesc::FLOAT, floats.data(),
                                   static_cast<int>(levels.size()));
        return floats;
    }();
    return table[file];
}

uint16_t SixteenOfFloat(float f) {
    return static_cast<uint16_t>(std::lround(std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f) * 65535.0f));
}

void SayOnStandardError(const std::string& text) { QuietLibraryOutput::Say("lattifold: " + text + "\n"); }

// The path names a file that can be opened, not a folder.
void CheckReadable(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) Fail(path + ": cannot open: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) Fail(path + ": is a folder, not an image");
    // A FIFO blocks the open and /dev/zero never ends the format probe.
    if (!S_ISREG(info.st_mode)) Fail(path + ": not a regular file");
    std::ifstream probe(path, std::ios::binary);
    if (!probe) Fail(path + ": cannot open: " + std::strerror(errno));
}

namespace {

void CheckSize(const std::string& path, const oiio::ImageSpec& spec) {
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth > 1)
        Fail(path + ": not a flat image with pixels");
    if (spec.width > kMaxLayerSide || spec.height > kMaxLayerSide)
        Fail(path + ": the image is " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
             ", larger than " + std::to_string(kMaxLayerSide) +
             " pixels a side (its output, 2 pixels larger, must fit " + std::to_string(kMaxImageSide) + ")");
}

// Refuses, before the picture is allocated, a header that claims more than
// its file can hold, a TIFF compression the library would read as zeros and
// a DPX cut short.
void CheckFileHolds(const std::string& path, const std::string& format, const oiio::ImageSpec& spec,
                    uint64_t pictureBytes) {
    const uint64_t fileBytes = BytesOnDisk(path);
    if (pictureBytes > kSmallPicture && pictureBytes / MaxExpansion(format, spec) > fileBytes)
        Fail(path + ": damaged: the header claims " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
             " pixels, more than its " + std::to_string(fileBytes) + " bytes can hold");
    if (format == "tiff" && !KnownTiffCompression(spec.get_int_attribute("tiff:Compression", 1)))
        Fail(path + ": the TIFF compression " + std::to_string(spec.get_int_attribute("tiff:Compression", 1)) +
             " is not one this command can read");
    if (format == "dpx" && fileBytes < DpxLeastBytes(path, spec))
        Fail(path + ": cannot read the pixels: the file is cut short (" + std::to_string(fileBytes) + " bytes, the " +
             std::to_string(spec.width) + " x " + std::to_string(spec.height) + " pixels need " +
             std::to_string(DpxLeastBytes(path, spec)) + ")");
}

minihost::Image AllocatePicture(const std::string& path, const oiio::ImageSpec& spec, minihost::Depth depth) {
    try {
        return minihost::Image(spec.width, spec.height, depth);
    } catch (const std::bad_alloc&) {
        Fail(path + ": out of memory for its " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
             " pixels");
    }
}

// The file read strip by strip as FileT values (the library converts to
// them: float pictures read every file as float, integer files scaled to
// 0..1), each row converted into the picture's PixelT pixels.
template <typename FileT, typename PixelT>
void ReadStrips(oiio::ImageInput& in, const std::string& path, const oiio::ImageSpec& spec, const ChannelMap& map,
                bool premultiplied, minihost::Image& picture) {
    const int nch = spec.nchannels;
    const size_t rowValues = size_t(spec.width) * size_t(nch);
    // The library converts on the calling thread: the file's own values are
    // read instead, where it has one type, and converted here on every file
    // thread by the library's own per-row conversion.
    const oiio::TypeDesc wanted = kFileType<FileT>;
    const oiio::TypeDesc native = spec.channelformats.empty() ? spec.format : oiio::TypeDesc::UNKNOWN;
    const bool convertHere = native != wanted && (native == oiio::TypeDesc::UINT8 || native == oiio::TypeDesc::UINT16 ||
                                                  native == oiio::TypeDesc::HALF || native == oiio::TypeDesc::FLOAT);
    const oiio::TypeDesc type = convertHere ? native : wanted;
    const size_t rowBytes = rowValues * type.size();
    // Tiled files are read a row of tiles at a time: strips start on tile boundaries.
    const bool tiled = spec.tile_width > 0;
    const int stripRows = ChunkRows(rowBytes, spec.height, tiled ? spec.tile_height : 1);
    std::vector<unsigned char> strip(rowBytes * size_t(stripRows));
    std::vector<FileT> converted(convertHere ? rowValues * size_t(PartThreads(stripRows)) : 0); // a row per thread
    // Rows by address: the picture's row() marks it changed, once, here, not on every thread.
    unsigned char* const pixels = reinterpret_cast<unsigned char*>(picture.row<PixelT>(0));
    const size_t pictureRowBytes = size_t(picture.rowBytes());
    for (int y0 = 0; y0 < spec.height; y0 += stripRows) {
        ThrowIfInterrupted();
        const int rows = std::min(stripRows, spec.height - y0);
        const bool read = tiled ? in.read_tiles(in.current_subimage(), 0, spec.x, spec.x + spec.width, spec.y + y0,
                                                spec.y + y0 + rows, spec.z, spec.z + 1, 0, nch, type, strip.data())
                                : in.read_scanlines(in.current_subimage(), 0, spec.y + y0, spec.y + y0 + rows, 0, 0,
                                                    nch, type, strip.data());
        if (!read)
            Fail(path + ": cannot read the pixels: " + OneLine(in.geterror(), "the file is damaged or cut short"));
        OnFileThreads(rows, [&](int t, int first, int end) {
            for (int r = first; r < end; ++r) {
                const unsigned char* values = strip.data() + size_t(r) * rowBytes;
                const FileT* row = reinterpret_cast<const FileT*>(values);
                if (convertHere) {
                    FileT* into = converted.data() + size_t(t) * rowValues;
                    oiio::convert_pixel_values(type, values, wanted, into, int(rowValues));
                    row = into;
                }
                ReadRow(row, spec.width, nch, map, premultiplied,
                        reinterpret_cast<PixelT*>(pixels + size_t(y0 + r) * pictureRowBytes));
            }
        });
    }
}

// How an integer picture reads the file's values: 8-bit and 16-bit files
// as they are, anything else (and premultiplied colour, divided by alpha
// before rounding) as float.
enum class FileValues { Bits8, Bits16, Float };

template <typename PixelT>
void ReadIntegerStrips(FileValues values, oiio::ImageInput& in, const std::string& path, const oiio::ImageSpec& spec,
                       const ChannelMap& map, bool premultiplied, minihost::Image& picture) {
    switch (values) {
    case FileValues::Bits8: return ReadStrips<uint8_t, PixelT>(in, path, spec, map, premultiplied, picture);
    case FileValues::Bits16: return ReadStrips<uint16_t, PixelT>(in, path, spec, map, premultiplied, picture);
    case FileValues::Float: return ReadStrips<float, PixelT>(in, path, spec, map, premultiplied, picture);
    }
}

} // namespace

minihost::Image ReadPicture(const std::string& path, const std::string& depth, PictureInfo* picked,
                            bool keepPremultiplied) {
    CheckReadable(path);
    for (const auto check : {ExrHeaderProblem, DpxHeaderProblem, PngChunkProblem})
        if (const std::string problem = check(path, BytesOnDisk(path)); !problem.empty())
            Fail(path + ": damaged: " + problem);
    // Keep straight colour as the file has it: by default the library would
    // premultiply formats that store unassociated alpha.
    oiio::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    const QuietLibraryOutput quiet;
    auto in = oiio::ImageInput::open(path, &config);
    if (!in) Fail(path + ": not an image this command can read: " + OneLine(oiio::geterror()));
    minihost::Image picture = ReadOpenedPicture(*in, path, depth, picked, keepPremultiplied);
    in->close();
    return picture;
}

minihost::Image ReadOpenedPicture(oiio::ImageInput& in, const std::string& path, const std::string& depth,
                                  PictureInfo* picked, bool keepPremultiplied) {
    const QuietLibraryOutput quiet;
    in.threads(FileThreads());
    const oiio::ImageSpec spec = in.spec();
    CheckSize(path, spec);

    const std::string format = in.format_name();
    // OpenEXR stores premultiplied colour; a TIFF does when its alpha is
    // associated, which the library tells by not marking it unassociated.
    const bool premultiplied =
        spec.alpha_channel >= 0 &&
        (format == "openexr" || (format == "tiff" && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0));
    const bool eightBit = spec.format == oiio::TypeDesc::UINT8 && spec.channelformats.empty();
    const FileValues values = premultiplied ? FileValues::Float
                              : eightBit    ? FileValues::Bits8
                              : (spec.format == oiio::TypeDesc::UINT16 || spec.format == oiio::TypeDesc::UINT8 ||
                                 (spec.format.basetype == oiio::TypeDesc::UINT && spec.format.size() <= 2))
                                  ? FileValues::Bits16
                                  : FileValues::Float;
    const bool floatFile = spec.format.is_floating_point();
    // Deeper than 8 bits: worked in float, which holds each level exactly.
    const bool wide = !eightBit && !floatFile;
    if (picked) {
        picked->half = spec.format == oiio::TypeDesc::HALF;
        if (format == "openexr")
            *picked = {picked->half, spec.x - spec.full_x, spec.y - spec.full_y, spec.full_width, spec.full_height};
        picked->bits = depth.empty() && wide ? spec.get_int_attribute("oiio:BitsPerSample", 16) : 0;
    }
    const bool floating = depth.empty() ? floatFile || wide : depth == "half" || depth == "float";
    const bool deep = !floating && (depth.empty() ? !eightBit : depth == "16");
    CheckFileHolds(path, format, spec, uint64_t(spec.width) * uint64_t(spec.height) * (floating ? 16 : deep ? 8 : 4));

    minihost::Image picture = AllocatePicture(path, spec,
                                              floating ? minihost::Depth::Float
                                              : deep   ? minihost::Depth::Bits16
                                                       : minihost::Depth::Bits8);
    ChannelMap map = MapChannels(spec);
    std::atomic<bool> clamped{false};
    if (floatFile) map.clamped = &clamped;
    if (floating) {
        const bool keep = premultiplied && keepPremultiplied;
        ReadStrips<float, float>(in, path, spec, map, premultiplied && !keep, picture);
        picture.setPremultiplied(keep);
    } else if (deep)
        ReadIntegerStrips<uint16_t>(values, in, path, spec, map, premultiplied, picture);
    else
        ReadIntegerStrips<uint8_t>(values, in, path, spec, map, premultiplied, picture);
    if (clamped)
        SayOnStandardError(path + ": float values outside 0..1 clamped: --depth " + depth + " holds no float values");
    return picture;
}

void UseImageLibraryThreads(int threads) {
    fileThreads.store(std::max(threads, 0));
    if (threads < 1) return;
    // -1: OpenEXR on the calling thread alone.
    oiio::attribute("exr_threads", threads == 1 ? -1 : FileThreads());
    // OpenImageIO's own pool keeps its size (every hardware thread, started
    // when first used): each file is told how many of them it may use.
}

namespace {

// --compression NAME[:LEVEL], read for one format. `library` is the
// image library's "compression" value; `level` the deflate level of our
// PNG encoder.
struct Compression {
    std::string library;
    int level = 6;
};

// A format as messages name it.
std::string FormatTitle(const std::string& format) {
    if (format == "openexr") return "OpenEXR";
    std::string title = format;
    for (char& c : title)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return title;
}

// The names each format takes, as --compression's refusal lists them.
std::string CompressionNames(const std::string& format) {
    if (format == "openexr")
        return "none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa, dwab; zip:1-9, zips:1-9, dwaa:LEVEL";
    if (format == "tiff") return "none, deflate, deflate:1-9, lzw, packbits";
    if (format == "png") return "none, deflate, deflate:0-9";
    return "";
}

// Whether `text` is a whole number from `low` to `high`.
bool IsLevel(const std::string& text, int low, int high, int& level) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    level = std::stoi(text);
    return level >= low && level <= high;
}

// Empty `text`: the format's default. Refuses (usage) a name the format does not take.
Compression ReadCompression(const std::string& path, const std::string& format, const std::string& text) {
    if (text.empty()) return {};
    const std::string names = CompressionNames(format);
    if (names.empty())
        FailUsage("--compression " + text + ": " + path + ": " + FormatTitle(format) +
                  " files take no compression choice (OpenEXR, TIFF and PNG files do)");
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::string level = colon == std::string::npos ? "" : text.substr(colon + 1);
    const bool plain = colon == std::string::npos;
    Compression chosen;
    bool ok = false;
    if (format == "openexr") {
        static const char* const kNames[] = {"none",  "rle", "zips", "zip",  "piz",
                                             "pxr24", "b44", "b44a", "dwaa", "dwab"};
        const bool known = std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
        int n = 0;
        // DWA's level is its quantisation, any number above 0 (45 by default).
        const bool dwaLevel = !level.empty() && level.find_first_not_of("0123456789.") == std::string::npos &&
                              level.size() < 10 && std::atof(level.c_str()) > 0;
        ok = known && (plain || ((name == "zip" || name == "zips") && IsLevel(level, 1, 9, n)) ||
                       ((name == "dwaa" || name == "dwab") && dwaLevel));
        chosen.library = text;
    } else if (name == "none" && plain) {
        ok = true;
        chosen = {"none", 0};
    } else if (name == "deflate" || name == "zip") {
        ok = plain || IsLevel(level, format == "png" ? 0 : 1, 9, chosen.level);
        chosen.library = "zip:" + std::to_string(chosen.level);
    } else if (format == "tiff" && (name == "lzw" || name == "packbits") && plain) {
        ok = true;
        chosen.library = name;
    }
    if (!ok)
        FailUsage("--compression " + text + ": " + path + ": not a compression of " + FormatTitle(format) + " files (" +
                  names + ")");
    return chosen;
}

} // namespace

void CheckOutputFormat(const std::string& path) {
    if (FormatName(path).empty()) {
        const std::string name =
            path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
        const auto dot = name.find_last_of('.');
        Fail(path + ": unknown image format" +
             (dot == std::string::npos ? std::string(" (no extension)") : " \"" + name.substr(dot) + "\""));
    }
}

namespace {

// Formats without float channels take a float picture clamped, at 16 bits
// where they have them; the clamping is said once a run. Empty when the
// picture goes as it is.
// A picture from an integer file is `quiet`: its values lie in 0..1 but for
// rounding.
minihost::Image ClampedForFormat(const std::string& path, const minihost::Image& picture, bool floatFormat,
                                 bool quiet) {
    if (!picture.floating() || floatFormat) return {};
    bool clamped = false;
    minihost::Image copy = minihost::ConvertDepth(picture, minihost::Depth::Bits16, &clamped);
    // Frames are written on several threads at once.
    static std::atomic<bool> told{false};
    if (clamped && !quiet && !told.exchange(true)) {
        SayOnStandardError(path + ": float values outside 0..1 clamped: the format holds no float pixels");
    }
    return copy;
}

// A format without alpha turns transparency into black: said once a run,
// when any pixel is not opaque, once the file is in place (a failed write
// says only why it failed).
void WarnAlphaDropped(const std::string& path, const minihost::Image& picture, const std::string& format) {
    static std::atomic<bool> told{false};
    if (told.load()) return;
    const bool transparent = minihost::WithChannel(picture.depth(), [&](auto t) {
        using T = decltype(t);
        const T full = static_cast<T>(picture.maxValue());
        for (int32_t y = 0; y < picture.height(); ++y) {
            const T* row = picture.row<T>(y);
            for (int32_t x = 0; x < picture.width(); ++x)
                if (!(row[4 * x + minihost::kAlpha] >= full)) return true;
        }
        return false;
    });
    if (transparent && !told.exchange(true))
        std::fprintf(stderr, "lattifold: %s: transparency dropped: %s holds no alpha (transparent pixels are black)\n",
                     path.c_str(), format == "jpeg" ? "JPEG" : format.c_str());
}

oiio::ImageSpec FileSpec(const minihost::Image& picture, const std::string& format, bool alpha, oiio::TypeDesc type,
                         const Placement& placement) {
    oiio::ImageSpec spec(picture.width(), picture.height(), alpha ? 4 : 3, type);
    spec.channelnames = alpha ? std::vector<std::string>{"R", "G", "B", "A"} : std::vector<std::string>{"R", "G", "B"};
    spec.alpha_channel = alpha ? 3 : -1;
    if (format == "openexr") {
        spec.x = placement.x;
        spec.y = placement.y;
        spec.full_x = 0;
        spec.full_y = 0;
        spec.full_width = placement.layerWidth > 0 ? placement.layerWidth : picture.width();
        spec.full_height = placement.layerHeight > 0 ? placement.layerHeight : picture.height();
    } else {
        if (alpha) spec.attribute("oiio:UnassociatedAlpha", 1); // our colour is straight already
        // The position where the format has a place for it: PNG's oFFs is
        // signed, TIFF's XPOSITION and YPOSITION cannot be negative.
        if (format == "png" || (format == "tiff" && placement.x >= 0 && placement.y >= 0)) {
            spec.x = placement.x;
            spec.y = placement.y;
        }
    }
    return spec;
}

// The picture's PixelT pixels as FileT values, a strip of rows at a time
// (`stripRows` 0: as many as the library compresses on its threads at once).
// Float strips go as float; the library rounds them to half where the file is half.
template <typename PixelT, typename FileT, typename Failed>
void WriteStrips(oiio::ImageOutput& out, const oiio::ImageSpec& spec, const minihost::Image& picture, bool premultiply,
                 int stripRows, const Failed& failed) {
    const int nch = spec.nchannels;
    if (stripRows == 0)
        stripRows = ChunkRows(size_t(picture.width()) * size_t(nch) * sizeof(FileT), picture.height(), 1);
    std::vector<FileT> strip(size_t(picture.width()) * nch * stripRows);
    for (int y0 = 0; y0 < picture.height(); y0 += stripRows) {
        const int rows = std::min(stripRows, picture.height() - y0);
        OnFileThreads(rows, [&](int, int first, int end) {
            for (int r = first; r < end; ++r)
                WriteRow(picture.row<PixelT>(y0 + r), picture.width(), nch, premultiply,
                         strip.data() + size_t(r) * picture.width() * nch);
        });
        if (!out.write_scanlines(spec.y + y0, spec.y + y0 + rows, 0, kFileType<FileT>, strip.data())) failed();
    }
}

// The picture's PixelT pixels as PNG rows of FileT samples (8 or 16 bits,
// big-endian), encoded on every file thread into `file`.
template <typename PixelT, typename FileT>
void WritePngRows(AtomicFile& file, const oiio::ImageSpec& spec, const minihost::Image& picture, int level) {
    const int nch = spec.nchannels;
    const PngLayout layout{.width = picture.width(),
                           .height = picture.height(),
                           .channels = nch,
                           .bits = int(sizeof(FileT)) * 8,
                           .offsets = true,
                           .x = spec.x,
                           .y = spec.y};
    const PngRows rows = [&](int32_t y, uint8_t* row) {
        const PixelT* pixels = picture.row<PixelT>(y);
        if constexpr (std::is_same_v<FileT, uint8_t>) {
            WriteRow(pixels, picture.width(), nch, false, row);
        } else {
            // A run of pixels at a time through a buffer on the stack, then in PNG's byte order.
            constexpr int kRun = 256;
            FileT values[kRun * 4];
            for (int x0 = 0; x0 < picture.width(); x0 += kRun) {
                const int n = std::min(kRun, picture.width() - x0);
                WriteRow(pixels + size_t(x0) * 4, n, nch, false, values);
                uint8_t* out = row + size_t(x0) * size_t(nch) * 2;
                for (int i = 0; i < n * nch; ++i) {
                    out[2 * i] = static_cast<uint8_t>(values[i] >> 8);
                    out[2 * i + 1] = static_cast<uint8_t>(values[i]);
                }
            }
        }
    };
    EncodePng(layout, {.level = level}, FileThreads(), rows, [&](const uint8_t* data, size_t size) {
        file.Write(data, size);
        return true;
    });
}

} // namespace

void CheckCompression(const std::string& path, const std::string& compression) {
    if (!compression.empty()) ReadCompression(path, FormatName(path), compression);
}

void WritePicture(const std::string& path, const minihost::Image& picked, const Placement& placement,
                  const std::string& compression) {
    CheckOutputFormat(path);
    // A stop is honoured before and after the write, not inside it: an image
    // library left with a half-written file complains on standard error.
    ThrowIfInterrupted();
    AtomicFile file(path);
    AtomicFileStream stream(file); // outlives the writer, which may write while it is destroyed
    auto out = oiio::ImageOutput::create(path);
    out->threads(FileThreads());
    const std::string format = out->format_name();
    const Compression chosen = ReadCompression(path, format, compression);
    const bool exr = format == "openexr";
    // Premultiplied colour goes to OpenEXR as it is; every other format holds straight colour.
    const minihost::Image straightCopy =
        picked.premultiplied() && !exr ? minihost::Straightened(picked) : minihost::Image{};
    const minihost::Image& original = straightCopy.empty() ? picked : straightCopy;
    // A float picture of a 16-bit file goes back to 16 bits straight from float.
    const bool integerOut = original.floating() && placement.bits > 0 && !exr && format != "jpeg";
    const minihost::Image clampedCopy =
        integerOut ? minihost::Image{} : ClampedForFormat(path, original, exr || format == "tiff", placement.bits > 0);
    const minihost::Image& picture = clampedCopy.empty() ? original : clampedCopy;
    const bool alpha = out->supports("alpha") && format != "jpeg";
    oiio::TypeDesc type = oiio::TypeDesc::UINT8;
    if (integerOut)
        type = oiio::TypeDesc::UINT16;
    else if (picture.floating())
        type = placement.half ? oiio::TypeDesc::HALF : oiio::TypeDesc::FLOAT;
    else if (exr)
        type = oiio::TypeDesc::FLOAT;
    else if (picture.deep() && format != "jpeg")
        type = oiio::TypeDesc::UINT16;
    oiio::ImageSpec spec = FileSpec(picture, format, alpha, type, placement);
    // A DPX keeps the input's 10 or 12 bits.
    if (integerOut && format == "dpx" && (placement.bits == 10 || placement.bits == 12))
        spec.attribute("oiio:BitsPerSample", placement.bits);
    if (!chosen.library.empty()) spec.attribute("compression", chosen.library);
    if (format == "tiff") spec.attribute("tiff:RowsPerStrip", kBlockRows); // see ChunkRows

    if (format == "png") {
        // Our own encoder: the library's deflates on one thread.
        if (integerOut)
            WritePngRows<float, uint16_t>(file, spec, picture, chosen.level);
        else if (type == oiio::TypeDesc::UINT16)
            WritePngRows<uint16_t, uint16_t>(file, spec, picture, chosen.level);
        else
            picture.deep() ? WritePngRows<uint16_t, uint8_t>(file, spec, picture, chosen.level)
                           : WritePngRows<uint8_t, uint8_t>(file, spec, picture, chosen.level);
        ThrowIfInterrupted();
        file.Commit();
        return;
    }

    const bool streamed = out->supports("ioproxy") && out->set_ioproxy(&stream);
    // A library message for a failed write is less precise than the cause
    // the stream kept (a full disk); that one is given first.
    const auto failed = [&] {
        file.ThrowIfWriteFailed();
        Fail(path + ": cannot write: " + OneLine(out->geterror()));
    };
    if (!out->open(file.TemporaryPath(), spec)) failed();
    // OpenEXR and TIFF compress the blocks and strips of one write on their threads.
    const int rows = exr || format == "tiff" ? 0 : kStripRows;
    if (integerOut)
        WriteStrips<float, uint16_t>(*out, spec, picture, false, rows, failed);
    else if (picture.floating())
        WriteStrips<float, float>(*out, spec, picture, exr && !picture.premultiplied(), rows, failed);
    else if (type == oiio::TypeDesc::FLOAT)
        picture.deep() ? WriteStrips<uint16_t, float>(*out, spec, picture, true, rows, failed)
                       : WriteStrips<uint8_t, float>(*out, spec, picture, true, rows, failed);
    else if (type == oiio::TypeDesc::UINT16)
        WriteStrips<uint16_t, uint16_t>(*out, spec, picture, false, rows, failed);
    else
        picture.deep() ? WriteStrips<uint16_t, uint8_t>(*out, spec, picture, false, rows, failed)
                       : WriteStrips<uint8_t, uint8_t>(*out, spec, picture, false, rows, failed);
    if (!out->close()) failed();
    if (!streamed) CheckWrittenByName(path, file.TemporaryPath());
    // A stop during the write discards the file, as during the render.
    ThrowIfInterrupted();
    file.Commit();
    if (!alpha) WarnAlphaDropped(path, picture, format);
}
