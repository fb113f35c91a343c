// The fonts the canvas knows at construction: "10px sans-serif" and
// "15px Arial", codes 32 to 127.
#include "plot/font_table.h"

namespace libimg {

// Holds the font descriptions as one JSON array, with a character width for each code but no glyph
// images. An entry carries no code of its own, so its position ties it to a character: the first
// belongs to firstchar, and each row of 16 continues where the last ended. For example, code 65
// ('A') is entry 33 counting from 0, the second in the third row, with width 7 in the first font
// and 10 in the second. Adding or dropping an entry shifts all those after it, so each list must
// keep 96 entries to match firstchar and lastchar.
const char* const builtinfonts = R"json([
{"name": "10px sans-serif", "fontdesc": {"firstchar": 32, "lastchar": 127, "bpp": 0, "height": 11, "entry": [
 {"width": 3}, {"width": 3}, {"width": 4}, {"width": 6}, {"width": 6}, {"width": 9}, {"width": 7}, {"width": 2}, {"width": 3}, {"width": 3}, {"width": 4}, {"width": 6}, {"width": 3}, {"width": 3}, {"width": 3}, {"width": 3},
 {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 3}, {"width": 3}, {"width": 6}, {"width": 6}, {"width": 6}, {"width": 6},
 {"width": 10}, {"width": 7}, {"width": 7}, {"width": 7}, {"width": 7}, {"width": 7}, {"width": 6}, {"width": 8}, {"width": 7}, {"width": 3}, {"width": 5}, {"width": 7}, {"width": 6}, {"width": 8}, {"width": 7}, {"width": 8},
 {"width": 7}, {"width": 8}, {"width": 7}, {"width": 7}, {"width": 6}, {"width": 7}, {"width": 7}, {"width": 9}, {"width": 7}, {"width": 7}, {"width": 6}, {"width": 3}, {"width": 3}, {"width": 3}, {"width": 5}, {"width": 6},
 {"width": 3}, {"width": 6}, {"width": 6}, {"width": 5}, {"width": 6}, {"width": 6}, {"width": 3}, {"width": 6}, {"width": 6}, {"width": 2}, {"width": 2}, {"width": 5}, {"width": 2}, {"width": 8}, {"width": 6}, {"width": 6},
 {"width": 6}, {"width": 6}, {"width": 3}, {"width": 5}, {"width": 3}, {"width": 6}, {"width": 5}, {"width": 7}, {"width": 5}, {"width": 5}, {"width": 5}, {"width": 3}, {"width": 3}, {"width": 3}, {"width": 6}, {"width": 5}
]}},
{"name": "15px Arial", "fontdesc": {"firstchar": 32, "lastchar": 127, "bpp": 0, "height": 17, "entry": [
 {"width": 4}, {"width": 4}, {"width": 5}, {"width": 8}, {"width": 8}, {"width": 13}, {"width": 10}, {"width": 3}, {"width": 5}, {"width": 5}, {"width": 6}, {"width": 9}, {"width": 4}, {"width": 5}, {"width": 4}, {"width": 4},
 {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 4}, {"width": 4}, {"width": 9}, {"width": 9}, {"width": 9}, {"width": 8},
 {"width": 15}, {"width": 10}, {"width": 10}, {"width": 11}, {"width": 11}, {"width": 10}, {"width": 9}, {"width": 12}, {"width": 11}, {"width": 4}, {"width": 8}, {"width": 10}, {"width": 8}, {"width": 12}, {"width": 11}, {"width": 12},
 {"width": 10}, {"width": 12}, {"width": 11}, {"width": 10}, {"width": 9}, {"width": 11}, {"width": 10}, {"width": 14}, {"width": 10}, {"width": 10}, {"width": 9}, {"width": 4}, {"width": 4}, {"width": 4}, {"width": 7}, {"width": 8},
 {"width": 5}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 4}, {"width": 8}, {"width": 8}, {"width": 3}, {"width": 3}, {"width": 8}, {"width": 3}, {"width": 12}, {"width": 8}, {"width": 8},
 {"width": 8}, {"width": 8}, {"width": 5}, {"width": 8}, {"width": 4}, {"width": 8}, {"width": 8}, {"width": 11}, {"width": 8}, {"width": 8}, {"width": 8}, {"width": 5}, {"width": 4}, {"width": 5}, {"width": 9}, {"width": 8}
]}}
])json";

} // namespace libimg
