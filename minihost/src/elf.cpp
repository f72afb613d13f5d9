// Reads a module's ".hvrsrc" section straight from its ELF file. The file is
// outside input: every offset and size is checked before it is used.
#include <elf.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <limits>

#include "minihost/module.h"
#include "shell/host/resources.h"

namespace minihost {
namespace {

// One GiB. ReadResources compares the file's length with this before it allocates the buffer;
// ParseResources, given bytes already in memory, does not.
constexpr uint64_t kMaxModuleFile = uint64_t{1} << 30;

[[noreturn]] void Fail(const std::string& path, const std::string& fault) { throw ModuleError(path + ": " + fault); }

// Whether [offset, offset + size) lies within `limit`, without overflow.
bool Within(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

// Copies instead of casting the pointer, because an offset taken from the file need not be aligned
// for T. It checks no bounds: callers must first show that offset + sizeof(T) lies within the
// bytes.
template <typename T> T ReadAt(std::span<const uint8_t> bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The top byte is widened before its shift, since a value of 128 or more shifted by 24 would not
// fit in an int. Bytes 01 02 00 00 give 513.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

} // namespace

FileRange FindResourceSection(std::span<const uint8_t> file, const std::string& path) {
    static_assert(std::endian::native == std::endian::little, "ELF structures are read in place");
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        Fail(path, "not an ELF file");
    const auto header = ReadAt<Elf64_Ehdr>(file, 0);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        Fail(path, "not a 64-bit little-endian ELF file");
    if (header.e_shoff == 0 || header.e_shnum == 0) Fail(path, "no section headers");
    // The headers are stepped through by the file's own entry size, which may exceed the structure
    // but not fall below it, or reading the last one could run past the table. The product is
    // taken in 64 bits, as two 16-bit factors can overflow an int.
    if (header.e_shentsize < sizeof(Elf64_Shdr) ||
        !Within(header.e_shoff, uint64_t{header.e_shnum} * header.e_shentsize, file.size()))
        Fail(path, "section headers out of bounds");
    auto section = [&](uint32_t index) {
        return ReadAt<Elf64_Shdr>(file, header.e_shoff + uint64_t{index} * header.e_shentsize);
    };
    if (header.e_shstrndx >= header.e_shnum) Fail(path, "section name table index out of bounds");
    const Elf64_Shdr names = section(header.e_shstrndx);
    // A NOBITS section occupies no bytes in the file, so its offset and size do not describe
    // readable data.
    if (names.sh_type == SHT_NOBITS || !Within(names.sh_offset, names.sh_size, file.size()))
        Fail(path, "section name table out of bounds");

    const std::string_view wanted = HOST_RESOURCE_SECTION;
    const Elf64_Shdr* found = nullptr;
    // Lives outside the loop because `found` points at it; the loop ends on a match, before
    // another header can overwrite it.
    Elf64_Shdr candidate{};
    for (uint32_t i = 0; i < header.e_shnum && !found; ++i) {
        candidate = section(i);
        // Skipping here also keeps the subtraction for `room` from wrapping below zero.
        if (candidate.sh_name >= names.sh_size) continue;
        const auto* name = reinterpret_cast<const char*>(file.data() + names.sh_offset + candidate.sh_name);
        const size_t room = names.sh_size - candidate.sh_name;
        // The scan stops at the table's end even if the name has no terminator. Comparing lengths
        // first rejects longer names that merely begin with the wanted one.
        if (strnlen(name, room) == wanted.size() && std::memcmp(name, wanted.data(), wanted.size()) == 0)
            found = &candidate;
    }
    if (!found) Fail(path, "no " + std::string(wanted) + " section (no resources)");
    if (found->sh_type == SHT_NOBITS || !Within(found->sh_offset, found->sh_size, file.size()))
        Fail(path, "resource section out of bounds");
    return FileRange{found->sh_offset, found->sh_size};
}

std::vector<Resource> ParseResources(std::span<const uint8_t> file, const std::string& path) {
    const FileRange range = FindResourceSection(file, path);
    const std::span<const uint8_t> data = file.subspan(range.offset, range.size);
    if (data.size() < sizeof(HostResourceDirectory) || std::memcmp(data.data(), HOST_RESOURCE_MAGIC, 4) != 0)
        Fail(path, "resource section has no directory");
    const uint32_t version = Le32(data.data() + 4);
    const uint32_t count = Le32(data.data() + 8);
    if (version != 1) Fail(path, "resource directory version " + std::to_string(version) + " is not 1");
    // Passing this also limits the reserve below to a count whose entries really fit in the
    // section.
    if (!Within(sizeof(HostResourceDirectory), uint64_t{count} * sizeof(HostResourceEntry), data.size()))
        Fail(path, "resource directory truncated");

    std::vector<Resource> resources;
    resources.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = data.data() + sizeof(HostResourceDirectory) + uint64_t{i} * sizeof(HostResourceEntry);
        const uint32_t offset = Le32(e + 12), size = Le32(e + 16);
        // Offsets count from the section's start, not the file's. In a 100-byte section, offset 90
        // with size 10 passes and size 11 fails.
        if (!Within(offset, size, data.size())) Fail(path, "resource " + std::to_string(i) + " out of bounds");
        Resource r;
        r.type.assign(reinterpret_cast<const char*>(e), 4);
        r.id = static_cast<int32_t>(Le32(e + 4));
        r.language = static_cast<int32_t>(Le32(e + 8));
        // Copied, so the resources outlive the file buffer, which ReadResources drops on return.
        r.data.assign(data.begin() + offset, data.begin() + offset + size);
        resources.push_back(std::move(r));
    }
    return resources;
}

std::vector<Resource> ReadResources(const std::string& path) {
    // A directory or a pipe would open; only a file can be a module.
    std::error_code status;
    // The error-code overloads do not throw on a failed status query; a missing path falls through
    // to the open below.
    if (std::filesystem::exists(path, status) && !std::filesystem::is_regular_file(path, status))
        Fail(path, "not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(path, "cannot be opened");
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) Fail(path, "cannot be read");
    if (static_cast<uint64_t>(length) > kMaxModuleFile) Fail(path, "too large for a module");
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    in.seekg(0);
    // Reading fewer bytes than measured counts as failure. An empty file gets through and is
    // refused by the ELF header check.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) Fail(path, "cannot be read");
    return ParseResources(bytes, path);
}

// The result points into `resources`, so it is valid only while that vector lives and is not
// modified.
const Resource* FindResource(const std::vector<Resource>& resources, std::string_view type, int32_t id,
                             int32_t language) {
    for (const Resource& r : resources)
        if (r.type == type && r.id == id && r.language == language) return &r;
    return nullptr;
}

} // namespace minihost
