#pragma once

// The object list: unit object mnemonics, their 32-bit ids and data types, read from
// an "obj_tq.eol" file (format in docs/varn-protocol.md, "Object list file").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnlib/DataBuffer.h"
#include "varnlib/Error.h"

namespace tq::varn::objectlist {

// One object of the list.
struct ObjectInfo {
    std::uint32_t id = 0;
    std::string mnemonic;
    DataType type = DataType::Undefined;
    bool readable = true;
    bool writable = false;
    std::uint32_t maxLength = 0; // bytes; 0 = the protocol's limit
};

// Reads the object list file at `path` and makes it the process-wide list (it
// replaces any list loaded before, as one step, when at least the file could be
// read). Result: Ok; ParseErrors when lines were skipped (each skipped line gives
// one message "line N: ..."); FileNotFound / FileReadError when nothing was loaded
// (the previous list stays). Never throws except std::bad_alloc.
std::pair<Error, std::vector<std::string>> loadObjectListFromFile(std::string const& path);

// The same from text already in memory.
std::pair<Error, std::vector<std::string>> loadObjectListFromText(std::string_view text);

// The id of a mnemonic: (Ok, id), or (UnknownMnemonic, 0), or (NoObjectList, 0).
// Thread-safe and cheap (a shared lock and one hash lookup); never throws.
std::pair<Error, std::uint32_t> mnemonicToId(std::string_view mnemonic) noexcept;

// The object of an id or a mnemonic, when the loaded list has it.
std::optional<ObjectInfo> objectById(std::uint32_t id);
std::optional<ObjectInfo> objectByMnemonic(std::string_view mnemonic);

// Every object of the loaded list, in file order.
std::vector<ObjectInfo> allObjects();

// Forgets the loaded list (tests).
void clearObjectList() noexcept;

} // namespace tq::varn::objectlist
