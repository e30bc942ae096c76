// CoSystem: facts about the machine. The page size is asked once and then cached.
#pragma once

namespace Conduit {
namespace CoSystem {

long getPageSize();

}  // namespace CoSystem
}  // namespace Conduit
