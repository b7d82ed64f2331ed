#include "chat/src/protocol.hpp"
