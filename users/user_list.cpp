// Loading the user list from the user file at start-up, and seeding the default administrator.

#include "users/user_list.h"

#include <algorithm>
#include <stdexcept>

#include "lib_public/erreur.h"
#include "lib_public/lib_public.h"
#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "users/lib_btrieve.h"

namespace users {

using namespace Lib_BTRieve;
using Lib_Public::Trap;
using Lib_Public::TrapMode;

namespace {

// The location text of the start-up routine the load belongs to (never reported: it skips silently).
constexpr const char* kLocation = "FrmConnect:Form_Load";

// Leading and trailing spaces removed; other characters kept.
std::string_view trimmed(const std::string& text) {
    return platform::ansi::trim(text);
}

} // namespace

void ListeUser::Entries::append(std::string_view item) {
    if (item.size() > UINT32_MAX - size) {
        throw std::length_error("ListeUser: a column outgrows 4 GiB");
    }
    while (!item.empty()) {
        if (blocks.empty() || blocks.back().size() == kBlockSize) {
            blocks.emplace_back().reserve(kBlockSize);
        }
        std::string& block = blocks.back();
        const std::size_t part = std::min(item.size(), kBlockSize - block.size());
        block.append(item.substr(0, part));
        size += static_cast<uint32_t>(part);
        item.remove_prefix(part);
    }
    ends.push_back(size);
}

std::string ListeUser::Entries::entry(std::size_t row) const {
    const uint32_t end = ends.at(row);
    uint32_t at = row == 0 ? 0 : ends[row - 1];
    std::string text;
    text.reserve(static_cast<std::size_t>(end - at));
    while (at < end) {
        const std::size_t offset = static_cast<std::size_t>(at % kBlockSize);
        const std::size_t part = std::min<std::size_t>(end - at, kBlockSize - offset);
        text.append(blocks[at / kBlockSize], offset, part);
        at += static_cast<uint32_t>(part);
    }
    return text;
}

void ListeUser::AddItem(int element, std::string_view item) {
    columns_.at(static_cast<std::size_t>(element)).append(item);
}

int ListeUser::ListCount(int element) const {
    return static_cast<int>(columns_.at(static_cast<std::size_t>(element)).ends.size());
}

std::string ListeUser::List(int element, int row) const {
    if (row < 0) {
        throw std::out_of_range("ListeUser: negative row");
    }
    return columns_.at(static_cast<std::size_t>(element)).entry(static_cast<std::size_t>(row));
}

int16_t OpenUserFile(UserFile& file) {
    Trap trap(TrapMode::SkipSilently, kLocation);
    // A call that cannot be made at all counts as an engine that cannot be reached.
    int16_t status = btrieve::STATUS_INACTIVE;
    trap.line(10, [&] {
        file.positionBlock.fill(' ');
        file.dataLength = kRecordSize;
    });
    trap.line(20, [&] {
        std::string key = file.path;
        status = BtrCall(btrieve::B_OPEN, file.positionBlock, file.dataLength, key, kKeyLength, 0);
    });
    return status;
}

int16_t LoadUserList(UserFile& file, ListeUser& list) {
    Trap trap(TrapMode::SkipSilently, kLocation);
    bool found = false;
    int16_t failed = btrieve::STATUS_SUCCESS;
    std::string startKey;
    std::string endKey;
    std::string endKeyUpper; // the end key in capitals, the same at every turn
    std::string lastKey;

    const auto appendRecord = [&](int firstLine) {
        trap.line(firstLine, [&] { list.AddItem(ListeUser::kLoginCode, trimmed(UserRecord.Initiales)); });
        trap.line(firstLine + 10, [&] { list.AddItem(ListeUser::kPassword, trimmed(UserRecord.MotDePasse)); });
        trap.line(firstLine + 20, [&] { list.AddItem(ListeUser::kName, trimmed(UserRecord.Nom)); });
        trap.line(firstLine + 30, [&] { list.AddItem(ListeUser::kRights, trimmed(UserRecord.Droits)); });
        trap.line(firstLine + 40, [&] { list.AddItem(ListeUser::kRecordCode, trimmed(UserRecord.Code)); });
    };

    // The range of the user records: "USERS" and five characters of code 0, up to five of code 255.
    trap.line(10, [&] { found = false; });
    trap.line(20, [&] {
        std::string fill(1, '\0');
        startKey = "USERS" + Lib_Public::Calibre("", fill, 5);
    });
    trap.line(30, [&] {
        std::string fill = "\u00FF";
        endKey = "USERS" + Lib_Public::Calibre("", fill, 5);
        endKeyUpper = platform::ansi::upperCase(endKey);
    });
    trap.line(40, [&] {
        BtrOperation = btrieve::B_GET_GE;
        BtrCle = startKey;
    });

    // Every read lists a user past the last one, or ends the loop: at the end of the user records,
    // or at a read inside them that fails, whose status start-up then shows. A list with users
    // missing, or the administrator seeded over users that could not be read, is never the result.
    while (true) {
        trap.line(50, [&] {
            BtrNumeroCle = 0;
            BtrStatut = BtrCall(BtrOperation, file.positionBlock, file.dataLength, BtrCle, kKeyLength, BtrNumeroCle);
        });
        if (trap.test(60, [&] { return BtrStatut == btrieve::STATUS_END_OF_FILE; })) {
            break;
        }
        // The end key before the status, on whatever key the read left: a record past the user
        // records that cannot be read (damaged, too long) gives its key, and ends the loop as any
        // other record there. A read that leaves no key of its own leaves the key it was given,
        // never past the end.
        if (trap.test(70, [&] { return platform::ansi::upperCase(BtrCle) > endKeyUpper; })) {
            break;
        }
        if (trap.test(80, [&] { return BtrStatut != btrieve::STATUS_SUCCESS; })) {
            failed = BtrStatut;
            break;
        }
        // An engine that answers a key at or before the last one would go round for ever.
        if (!lastKey.empty() && platform::ansi::fromUtf8(BtrCle) <= platform::ansi::fromUtf8(lastKey)) {
            failed = btrieve::STATUS_IO_ERROR;
            break;
        }
        trap.line(90, [&] { lastKey = BtrCle; });
        appendRecord(100);
        trap.line(150, [&] { found = true; });
        trap.line(170, [&] {
            BtrOperation = btrieve::B_GET_NEXT;
            // Before the first record read the key text is the start key rather than an empty
            // text, so the key the engine returns is read back whole and the end test sees it.
            BtrCle = lastKey.empty() ? startKey : lastKey;
        });
    }

    if (failed != btrieve::STATUS_SUCCESS) {
        return failed;
    }
    // No user at all, the reads having reached the end of the user records: the default
    // administrator, in the file and in the list.
    if (trap.test(180, [&] { return !found; })) {
        std::string rights;
        trap.line(190, [&] {
            for (int i = 0; i < 48; ++i) {
                rights += std::to_string(5);
            }
        });
        trap.line(200, [&] {
            for (int i = 0; i < 20; ++i) {
                rights += std::to_string(5);
            }
        });
        trap.line(210, [&] { StoreField(UserRecord.Table, "USERS", kTableWidth); });
        trap.line(220, [&] { StoreField(UserRecord.Code, "00001", kCodeWidth); });
        trap.line(230, [&] { StoreField(UserRecord.Nom, "Lucien BARTHOLDE", kNomWidth); });
        trap.line(240, [&] { StoreField(UserRecord.MotDePasse, "JX", kMotDePasseWidth); });
        trap.line(250, [&] { StoreField(UserRecord.Initiales, "LB", kInitialesWidth); });
        trap.line(260, [&] { StoreField(UserRecord.Droits, rights, kDroitsWidth); });
        trap.line(270, [&] { StoreField(UserRecord.Reserve, "", kReserveWidth); });
        trap.line(280, [&] {
            BtrOperation = btrieve::B_INSERT;
            BtrCle = std::string(btrieve::KEY_SIZE, ' ');
            BtrNumeroCle = 0;
        });
        trap.line(290, [&] {
            BtrStatut = BtrCall(BtrOperation, file.positionBlock, file.dataLength, BtrCle, kKeyLength, BtrNumeroCle);
        });
        if (trap.test(300, [&] { return BtrStatut == btrieve::STATUS_SUCCESS; })) {
            file.seeded = true;
            appendRecord(310);
        }
    }
    return btrieve::STATUS_SUCCESS;
}

int16_t CloseUserFile(UserFile& file) {
    Trap trap(TrapMode::SkipSilently, kLocation);
    int16_t status = btrieve::STATUS_INACTIVE;
    trap.line(10, [&] {
        std::string key = file.path;
        status = BtrCall(btrieve::B_CLOSE, file.positionBlock, file.dataLength, key, kKeyLength, kCloseKeyNumber);
    });
    return status;
}

} // namespace users
