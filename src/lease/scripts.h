// Lua shared by the scripts that act in an instance's name: whether the
// heartbeat "dravo|alive|<instance>" belongs to this process. Its value is the
// token the process drew at start and the time of its last beat; an absent
// heartbeat (lapsed while nobody claimed the name) still counts as ours.
#pragma once

namespace dravo::lease {

inline constexpr const char* kNameIsOursLua = R"(
local function name_is_ours(alive_key, token)
  local beat = redis.call('GET', alive_key)
  return beat == false or string.match(beat, '^%S+') == token
end
)";

}  // namespace dravo::lease
