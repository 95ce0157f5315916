// The Windows launcher's program file: the icon group that Explorer shows and
// the version block of its properties, read back with the system's own calls.
#include "quorvane_config.h"
#include <cstdio>
#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <vector>

static const std::string launcher = QUORVANE_LAUNCHER_FILE;

#pragma pack(push, 2)
// Packed to 2 bytes so the fields sit as the resource stores them: 4 bytes, two WORDs, the DWORD
// at offset 8 and id at 12, 14 bytes in all, where default alignment would pad it to 16.
struct icon_group_entry {  // GRPICONDIRENTRY
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
// Three WORDs, 6 bytes; the entries follow straight after it.
struct icon_group_header {  // GRPICONDIR
    WORD reserved, type, count;
};
#pragma pack(pop)

TEST(ProgramFile, CarriesTheIconGroupAtSeveralSizes)
{
    // Loaded as a data file, so its resources can be read without running any of its code.
    HMODULE module = LoadLibraryExA(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << launcher;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), (LPCSTR)RT_GROUP_ICON);
    ASSERT_NE(found, nullptr) << "no icon group 1";
    const BYTE* group = (const BYTE*)LockResource(LoadResource(module, found));
    ASSERT_NE(group, nullptr);
    const icon_group_header* header = (const icon_group_header*)group;
    EXPECT_EQ(header->type, 1) << "an icon group, not a cursor group";
    std::set<int> sizes;
    const icon_group_entry* entries = (const icon_group_entry*)(group + sizeof(icon_group_header));
    for (WORD i = 0; i < header->count; ++i) {
        // A width byte of 0 stands for 256 pixels in the icon format, so 0 is counted as 256.
        sizes.insert(entries[i].width == 0 ? 256 : entries[i].width);
        EXPECT_EQ(entries[i].bit_count, 32);
        // Each picture of the group is an icon resource of its own.
        HRSRC picture = FindResourceA(module, MAKEINTRESOURCEA(entries[i].id), (LPCSTR)RT_ICON);
        ASSERT_NE(picture, nullptr) << "icon " << entries[i].id;
        // The group's byte count must match the RT_ICON resource it names.
        EXPECT_EQ(SizeofResource(module, picture), entries[i].bytes);
    }
    for (int size : {16, 32, 48, 256}) EXPECT_TRUE(sizes.count(size)) << size << " pixels missing";
    FreeLibrary(module);
}

static std::string version_text(const std::vector<char>& block, const char* name)
{
    char* value = nullptr;
    UINT length = 0;
    std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
    // A failed lookup becomes "(missing)", which then shows in the failing expectation's message.
    if (!VerQueryValueA(block.data(), query.c_str(), (LPVOID*)&value, &length) || !value) return "(missing)";
    return std::string(value);
}

TEST(ProgramFile, CarriesTheVersionBlock)
{
    DWORD handle = 0;
    // A size of 0 means the file carries no version block.
    DWORD size = GetFileVersionInfoSizeA(launcher.c_str(), &handle);
    ASSERT_GT(size, 0u) << "no version block in " << launcher;
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(launcher.c_str(), 0, size, block.data()));

    EXPECT_EQ(version_text(block, "FileDescription"), "Launcher");
    // The project's version, as CMake wrote it into the resources.
    EXPECT_EQ(version_text(block, "FileVersion"), QUORVANE_VERSION);
    EXPECT_EQ(version_text(block, "ProductVersion"), QUORVANE_VERSION);

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" yields the fixed-size part of the block.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", (LPVOID*)&fixed, &length));
    ASSERT_NE(fixed, nullptr);
    // The structure's fixed signature, checked before its fields are compared.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(sscanf(QUORVANE_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    // For version 1.2.3, MS is (1 << 16) | 2 = 0x00010002 and LS is 3 << 16 = 0x00030000.
    EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);  // patch, then 0
    EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
    EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_APP);
}
