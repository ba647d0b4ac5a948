// Key permissions granted to other users: the question of the four rights and the English list of the
// rights granted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelcon {

// Asks "Create/Read", "Delete/Read", then "Read" only when neither of those was chosen, then "Update";
// the trust bits chosen (4, 1, 2, 8).
uint32_t ChooseObjectPermissions();

// "A", "A and B", "A, B and C".
std::string JoinAsEnglishList(const std::vector<std::string>& names);

}  // namespace kelcon
