// Compiling a control script without running it. See script_check.h.
#include "script_check.h"

#include <lua.hpp>

namespace senvora_view {

// See the header. A bare state (no standard library: nothing is called)
// that only compiles the chunk and is closed again.
bool scriptCompiles(const std::string& script, const std::string& file, std::string& error) {
    lua_State* L = luaL_newstate();
    if (!L) {
        error = "not enough memory to read the control script";
        return false;
    }
    const std::string chunk = "@" + file;
    bool ok = luaL_loadbufferx(L, script.data(), script.size(), chunk.c_str(), "t") == LUA_OK;
    if (!ok) {
        const char* msg = lua_tostring(L, -1);
        error = msg ? msg : "the script does not compile";
    }
    lua_close(L);
    return ok;
}

}  // namespace senvora_view
