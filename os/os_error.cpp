/*
 * Builds the message text of operating-system errors, one space between its words.
 */
#include "os/os_error.hpp"

namespace pnl::os {

std::string LastError::join_words(std::initializer_list<std::string_view> words) {
    std::string message;
    for (std::string_view word : words) {
        // An empty word adds nothing, so no doubled or leading space appears.
        if (word.empty()) continue;
        if (!message.empty()) message += ' ';
        message += word;
    }
    return message;
}

}  // namespace pnl::os
