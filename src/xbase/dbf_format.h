#pragma once

// The table file (.dbf, and the database container .dbc, which is a table too) as it lies on
// disk, written down once: every offset and field the reader and the writers use, with each
// encoding beside its decoding.
//
// The file is a header, the records, and an end-of-file byte (0x1A). Numbers are
// little-endian.
//
// Header (32 bytes):
//     0  version: 0x03 dBase III/IV, 0x83 dBase III with memo, 0x8B 0x7B 0xCB 0x43 0x63
//        dBase IV, 0x04 0x8C dBase 7, 0xF5 0xFB FoxPro 2, 0x30 0x31 0x32 Visual FoxPro
//     1  date of the last update: year - 1900 (modulo 256), month, day (u8 each)
//     4  number of records                      (u32)
//     8  header length: where the first record starts (u16)
//    10  record length, the deleted flag included (u16)
//    28  table flags: 0x01 structural index, 0x02 memo, 0x04 database container
//    29  code-page mark
// dBase 7 puts the language driver's name (32 bytes) at 32 and its field descriptors at 68.
//
// Field descriptors follow the header, 32 bytes each (dBase 7: 48), ended by 0x0D:
//     0  name, NUL-padded (11 bytes; dBase 7: 32)
//    11  type letter (dBase 7: at 32)
//    12  the field's offset in the record (Visual FoxPro; u32)
//    16  length, decimals (u8, u8; dBase 7: at 33 and 34). Character fields of the dBase and
//        FoxPro 2 formats take both bytes as a 16-bit length.
//    18  Visual FoxPro field flags: 0x01 system, 0x02 nullable, 0x04 binary
// A Visual FoxPro table keeps 263 bytes after the terminator: the path of its database
// container ("backlink"), NULs when it is free.
//
// Records: the deleted flag ('*' deleted, ' ' not) and then the fields in their order.

#include <cstddef>
#include <cstdint>
#include <string>

#include "xbase/memo_format.h"
#include "xbase/value.h"

namespace xbase {

// dBase III (and FoxBASE+), dBase IV, dBase 7 (a longer header and 48-byte field
// descriptors), FoxPro 2, Visual FoxPro.
enum class TableFormat { DBase3, DBase4, DBase7, FoxPro2, VisualFoxPro };

}  // namespace xbase

namespace xbase::dbffmt {

namespace header {
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kDate = 1;  // year, month, day
inline constexpr std::size_t kRecordCount = 4;
inline constexpr std::size_t kHeaderLength = 8;
inline constexpr std::size_t kRecordLength = 10;
inline constexpr std::size_t kTableFlags = 28;
inline constexpr std::size_t kCodePage = 29;
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kDriverName = 32;  // dBase 7
inline constexpr std::size_t kDriverNameSize = 32;
inline constexpr std::size_t kDescriptors7 = 68;  // dBase 7: where the descriptors start
}  // namespace header

// The version bytes the engine reads: the format of the table, and the kind of memo file its
// memo fields point into (a table of the dBase formats without memo fields points into none,
// and the kind matters only when it has some).
struct Version {
    std::uint8_t byte;
    TableFormat format;
    memofmt::Kind memo;
};
inline constexpr Version kVersions[] = {
    {0x03, TableFormat::DBase3, memofmt::Kind::Fpt},   // dBase III and IV without memo
    {0x07, TableFormat::DBase3, memofmt::Kind::Fpt},   // the same, as CA-Visual Objects writes it
    {0x83, TableFormat::DBase3, memofmt::Kind::Dbt},   // dBase III with memo
    {0x7B, TableFormat::DBase4, memofmt::Kind::Dbt4},  // dBase IV with memo
    {0x8B, TableFormat::DBase4, memofmt::Kind::Dbt4},
    {0x43, TableFormat::DBase4, memofmt::Kind::Fpt},  // dBase IV SQL tables
    {0x63, TableFormat::DBase4, memofmt::Kind::Fpt},
    {0xCB, TableFormat::DBase4, memofmt::Kind::Dbt4},
    {0x04, TableFormat::DBase7, memofmt::Kind::Dbt4},  // dBase 7 without and with memo
    {0x8C, TableFormat::DBase7, memofmt::Kind::Dbt4},
    {0xF5, TableFormat::FoxPro2, memofmt::Kind::Fpt},  // FoxPro 2 with memo
    {0xFB, TableFormat::FoxPro2, memofmt::Kind::Fpt},
    {0x30, TableFormat::VisualFoxPro, memofmt::Kind::Fpt},
    {0x31, TableFormat::VisualFoxPro, memofmt::Kind::Fpt},  // with an autoincrement field
    {0x32, TableFormat::VisualFoxPro, memofmt::Kind::Fpt},  // with varchar or varbinary fields
};
// The version a byte stands for, or nullptr for one the engine does not read.
inline const Version* findVersion(std::uint8_t byte) {
    for (const Version& v : kVersions)
        if (v.byte == byte) return &v;
    return nullptr;
}
// What createTable writes.
inline constexpr std::uint8_t kVisualFoxProVersion = 0x30;

namespace flag {
inline constexpr std::uint8_t kStructuralIndex = 0x01;
inline constexpr std::uint8_t kMemo = 0x02;
inline constexpr std::uint8_t kDatabase = 0x04;
}  // namespace flag

namespace field {
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kNameSize = 11;
inline constexpr std::size_t kType = 11;
inline constexpr std::size_t kOffset = 12;
inline constexpr std::size_t kLength = 16;
inline constexpr std::size_t kDecimals = 17;
inline constexpr std::size_t kFlags = 18;
inline constexpr std::size_t kSize = 32;
// dBase 7
inline constexpr std::size_t kNameSize7 = 32;
inline constexpr std::size_t kType7 = 32;
inline constexpr std::size_t kLength7 = 33;
inline constexpr std::size_t kDecimals7 = 34;
inline constexpr std::size_t kSize7 = 48;
}  // namespace field

namespace fieldflag {
inline constexpr std::uint8_t kSystem = 0x01;
inline constexpr std::uint8_t kNullable = 0x02;
inline constexpr std::uint8_t kBinary = 0x04;
}  // namespace fieldflag

// What a field type letter stands for, written down once: the readers, the writers, the key
// builders and the expressions all ask here. The meaning is Visual FoxPro's; a 'B' field of the
// dBase formats is a binary memo's block number instead (10 digits), which the readers tell.
struct FieldType {
    char letter;
    // The length every field of the type has (in a dBase file a memo's block number may also
    // take 10 digits); 0 where each field says, up to `longest` when that is not 0.
    std::uint8_t length, longest;
    bool memo;        // holds the block number of a memo in the memo file (M G W)
    bool binary;      // binary numbers, zero bytes in a blank record (memo block numbers of 4
                      // bytes too: zeroWhenBlank)
    bool dBase7;      // a type of dBase 7 tables alone
    bool creatable;   // createTable makes fields of the type
    ValueType value;  // the type an expression reads from it
};
inline constexpr FieldType kFieldTypes[] = {
    // type length longest memo binary dBase7 creatable value
    {'C', 0, 0, false, false, false, true, ValueType::Char},     // character
    {'V', 0, 0, false, false, false, true, ValueType::Char},     // varchar
    {'Q', 0, 0, false, false, false, true, ValueType::Char},     // varbinary
    {'M', 4, 0, true, false, false, true, ValueType::Char},      // memo
    {'G', 4, 0, true, false, false, true, ValueType::Number},    // general (read as nothing)
    {'W', 4, 0, true, false, false, true, ValueType::Number},    // blob (read as nothing)
    {'N', 0, 20, false, false, false, true, ValueType::Number},  // numeric, as digits
    {'F', 0, 20, false, false, false, true, ValueType::Number},  // float, as digits
    {'I', 4, 0, false, true, false, true, ValueType::Number},    // integer
    {'B', 8, 0, false, true, false, true, ValueType::Number},    // double
    {'Y', 8, 0, false, true, false, true, ValueType::Number},    // currency
    {'D', 8, 0, false, false, false, true, ValueType::Date},     // date, YYYYMMDD
    {'T', 8, 0, false, true, false, true, ValueType::Date},      // datetime
    {'L', 1, 0, false, false, false, true, ValueType::Logical},  // logical
    {'0', 0, 0, false, true, false, false, ValueType::Null},     // the null flags
    {'P', 0, 0, false, false, false, false, ValueType::Number},  // picture (FoxPro 2)
    {'+', 4, 0, false, false, true, false, ValueType::Number},   // autoincrement
    {'O', 8, 0, false, false, true, false, ValueType::Number},   // double
    {'@', 8, 0, false, false, true, false, ValueType::Number},   // timestamp
};
// The type of a letter (upper case), or nullptr for a letter no table uses.
inline const FieldType* fieldType(char letter) {
    for (const FieldType& t : kFieldTypes)
        if (t.letter == letter) return &t;
    return nullptr;
}
// Whether a field of that type and length is binary: zero bytes, not blanks, when blank.
inline bool zeroWhenBlank(char letter, std::uint32_t length) {
    const FieldType* t = fieldType(letter);
    return t && (t->binary || (t->memo && length == 4));
}

inline constexpr unsigned char kDescriptorsEnd = 0x0D;
inline constexpr char kEndOfFile = '\x1A';
inline constexpr char kDeleted = '*';
inline constexpr char kKept = ' ';
inline constexpr std::size_t kBacklinkSize = 263;

// The fields of the 32-byte header, as they are stored.
struct Header {
    std::uint8_t version = 0;
    std::uint8_t year = 0, month = 0, day = 0;  // year - 1900, modulo 256
    std::uint32_t recordCount = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t recordLength = 0;
    std::uint8_t tableFlags = 0;
    std::uint8_t codePage = 0;
};
Header decodeHeader(const unsigned char* h);
// Writes the fields into the 32 bytes at `h`; the reserved bytes are left as they are.
void encodeHeader(const Header& header, unsigned char* h);
// The stored date of a calendar day.
void encodeDate(int year, int month, int day, unsigned char* date3);

// One field descriptor, as it is stored.
struct FieldDescriptor {
    std::string name;  // without the NUL padding
    char type = 'C';
    std::uint32_t offset = 0;  // Visual FoxPro
    std::uint8_t length = 0, decimals = 0;
    std::uint8_t flags = 0;  // Visual FoxPro
};
// Decodes a descriptor of 32 bytes, or of 48 in a dBase 7 table (`level7`).
FieldDescriptor decodeField(const unsigned char* d, bool level7);
// Encodes a 32-byte descriptor; false when the name is empty or longer than 10 bytes.
bool encodeField(const FieldDescriptor& f, unsigned char* d);

}  // namespace xbase::dbffmt
