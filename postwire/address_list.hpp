// The resolver's list of addresses, freed by itself: an early return frees
// what getaddrinfo gave.
#pragma once

#include <netdb.h>

namespace postwire {

class address_list {
public:
    address_list() = default;
    ~address_list()
    {
        if (first_ != nullptr)
            freeaddrinfo(first_);
    }
    address_list(const address_list&) = delete;
    address_list& operator=(const address_list&) = delete;

    // Where getaddrinfo puts the list; only on an empty owner.
    addrinfo** receive() { return &first_; }
    const addrinfo* first() const { return first_; }

private:
    addrinfo* first_ = nullptr;
};

}  // namespace postwire
