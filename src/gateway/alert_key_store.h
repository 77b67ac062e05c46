// The keys of chart alerts, reserved on disk before the alert sends
// anything, so a retried webhook (or one after a crash) answers the first
// result and sends nothing. A SQLite file of its own, kept 48 hours whatever
// the journal does.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace ordrelay {

class AlertKeyStore {
public:
    static constexpr std::int64_t KEEP_SECONDS = 48 * 3600;

    struct Entry {
        std::string bodyDigest;
        bool done = false;
        int status = 0;       // the HTTP status answered
        std::string answer;   // the body answered
        std::int64_t created = 0;
    };
    enum class Reserve { Reserved, Exists, Failed };

    AlertKeyStore() = default;
    ~AlertKeyStore();
    AlertKeyStore(const AlertKeyStore&) = delete;
    AlertKeyStore& operator=(const AlertKeyStore&) = delete;

    // Opens (or makes, 0600) the file and drops keys past their age.
    bool open(const std::string& path, std::int64_t now, std::string* error);

    // Reserves the key of this token for a body, durably. Exists: the key
    // was there already, and `existing` says with which body and answer.
    Reserve reserve(const std::string& tokenName, const std::string& key, const std::string& bodyDigest,
                    std::int64_t now, Entry& existing, std::string* error);
    bool complete(const std::string& tokenName, const std::string& key, int status, const std::string& answer);
    // Gives a key back when nothing was sent (the program was busy), so a retry may send.
    bool release(const std::string& tokenName, const std::string& key);
    // Keys older than KEEP_SECONDS go; returns how many.
    int purge(std::int64_t now);

private:
    bool exec(const char* sql);
    sqlite3* db_ = nullptr;
};

}  // namespace ordrelay
