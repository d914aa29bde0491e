#pragma once
#include <stdexcept>
#include <string>

namespace tolvan::controlplane {

// A failure of the SQLite database, with SQLite's message.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolvan::controlplane
