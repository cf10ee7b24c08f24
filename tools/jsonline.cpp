// JSON lines: the whole line is checked against the JSON grammar (RFC 8259), so that
// a damaged line is refused rather than half read, and only the top-level "cidr"
// member is kept.
#include "jsonline.h"

#include <string.h>

#include "addrtext.h"

namespace {

const int jsonMaxDepth = 32;

struct JsonScan {
    const char *p;
    const char *end;
    const char *why;
};

void skipJsonSpace(JsonScan &js) {
    while (js.p < js.end && (*js.p == ' ' || *js.p == '\t' || *js.p == '\r' || *js.p == '\n'))
        js.p++;
}

int jsonFail(JsonScan &js, const char *why) {
    js.why = why;
    return 0;
}

// Appends the code point cp to out as UTF-8.
void appendUtf8(std::string *out, unsigned cp) {
    if (cp < 0x80) {
        *out += (char)cp;
    } else if (cp < 0x800) {
        *out += (char)(0xc0 | cp >> 6);
        *out += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += (char)(0xe0 | cp >> 12);
        *out += (char)(0x80 | ((cp >> 6) & 0x3f));
        *out += (char)(0x80 | (cp & 0x3f));
    } else {
        *out += (char)(0xf0 | cp >> 18);
        *out += (char)(0x80 | ((cp >> 12) & 0x3f));
        *out += (char)(0x80 | ((cp >> 6) & 0x3f));
        *out += (char)(0x80 | (cp & 0x3f));
    }
}

// Reads four hex digits of a \u escape.
int readJsonHex4(JsonScan &js, unsigned *value) {
    if (js.end - js.p < 4)
        return jsonFail(js, "malformed JSON: bad \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hexValue(js.p[i]);
        if (d < 0)
            return jsonFail(js, "malformed JSON: bad \\u escape");
        v = v << 4 | (unsigned)d;
    }
    js.p += 4;
    *value = v;
    return 1;
}

// Reads a string at js.p (on its opening quote); its decoded text goes to out when
// out is not NULL.
int readJsonString(JsonScan &js, std::string *out) {
    js.p++;
    for (;;) {
        if (js.p == js.end)
            return jsonFail(js, "malformed JSON: unterminated string");
        unsigned char c = (unsigned char)*js.p++;
        if (c == '"')
            return 1;
        if (c < 0x20)
            return jsonFail(js, "malformed JSON: control character in a string");
        if (c != '\\') {
            if (out)
                *out += (char)c;
            continue;
        }
        if (js.p == js.end)
            return jsonFail(js, "malformed JSON: unterminated string");
        char e = *js.p++;
        const char *simple = "\"\\/bfnrt";
        const char *plain = "\"\\/\b\f\n\r\t";
        const char *at = e == '\0' ? NULL : strchr(simple, e);
        if (at != NULL) {
            if (out)
                *out += plain[at - simple];
            continue;
        }
        if (e != 'u')
            return jsonFail(js, "malformed JSON: bad escape");
        unsigned cp = 0;
        if (!readJsonHex4(js, &cp))
            return 0;
        if (cp >= 0xd800 && cp < 0xdc00) {
            unsigned low = 0;
            if (js.end - js.p < 2 || js.p[0] != '\\' || js.p[1] != 'u')
                return jsonFail(js, "malformed JSON: lone surrogate");
            js.p += 2;
            if (!readJsonHex4(js, &low))
                return 0;
            if (low < 0xdc00 || low > 0xdfff)
                return jsonFail(js, "malformed JSON: lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return jsonFail(js, "malformed JSON: lone surrogate");
        }
        if (out)
            appendUtf8(out, cp);
    }
}

int readJsonDigits(JsonScan &js) {
    const char *start = js.p;
    while (js.p < js.end && isDigit(*js.p))
        js.p++;
    return js.p > start;
}

// A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
int readJsonNumber(JsonScan &js) {
    if (js.p < js.end && *js.p == '-')
        js.p++;
    if (js.p < js.end && *js.p == '0')
        js.p++;
    else if (!readJsonDigits(js))
        return jsonFail(js, "malformed JSON: bad number");
    if (js.p < js.end && *js.p == '.') {
        js.p++;
        if (!readJsonDigits(js))
            return jsonFail(js, "malformed JSON: bad number");
    }
    if (js.p < js.end && (*js.p == 'e' || *js.p == 'E')) {
        js.p++;
        if (js.p < js.end && (*js.p == '+' || *js.p == '-'))
            js.p++;
        if (!readJsonDigits(js))
            return jsonFail(js, "malformed JSON: bad number");
    }
    return 1;
}

int readJsonWord(JsonScan &js, const char *word) {
    size_t n = strlen(word);
    if ((size_t)(js.end - js.p) < n || memcmp(js.p, word, n) != 0)
        return jsonFail(js, "malformed JSON: unexpected character");
    js.p += n;
    return 1;
}

// The top-level object's "cidr" member: its text, and whether the object has one.
struct CidrMember {
    std::string *text;
    int found;
};

int readJsonValue(JsonScan &js, int depth);
int readJsonContainer(JsonScan &js, int depth, CidrMember *cidr);

// A member of an object at js.p: its name, a colon and its value, read and dropped, but
// for the value of the "cidr" member of the top-level object (cidr not NULL).
int readJsonMember(JsonScan &js, int depth, CidrMember *cidr) {
    if (js.p == js.end || *js.p != '"')
        return jsonFail(js, "malformed JSON: expected a member name");
    std::string name;
    if (!readJsonString(js, cidr ? &name : NULL))
        return 0;
    skipJsonSpace(js);
    if (js.p == js.end || *js.p != ':')
        return jsonFail(js, "malformed JSON: expected a colon");
    js.p++;
    if (cidr == NULL || name != "cidr")
        return readJsonValue(js, depth + 1);
    skipJsonSpace(js);
    if (cidr->found)
        return jsonFail(js, "JSON object with two cidr fields");
    if (js.p == js.end || *js.p != '"')
        return jsonFail(js, "JSON cidr field is not a string");
    cidr->found = 1;
    return readJsonString(js, cidr->text);
}

// An object or an array at js.p (on its opening bracket), its members read and
// dropped; cidr is not NULL for the top-level object alone.
int readJsonContainer(JsonScan &js, int depth, CidrMember *cidr) {
    if (depth >= jsonMaxDepth)
        return jsonFail(js, "malformed JSON: nested too deeply");
    char close = *js.p == '{' ? '}' : ']';
    js.p++;
    skipJsonSpace(js);
    if (js.p < js.end && *js.p == close) {
        js.p++;
        return 1;
    }
    for (;;) {
        int read = close == '}' ? readJsonMember(js, depth, cidr) : readJsonValue(js, depth + 1);
        if (!read)
            return 0;
        skipJsonSpace(js);
        if (js.p < js.end && *js.p == ',') {
            js.p++;
            skipJsonSpace(js);
            continue;
        }
        if (js.p < js.end && *js.p == close) {
            js.p++;
            return 1;
        }
        return jsonFail(js, "malformed JSON: expected a comma or a closing bracket");
    }
}

int readJsonValue(JsonScan &js, int depth) {
    skipJsonSpace(js);
    if (js.p == js.end)
        return jsonFail(js, "malformed JSON: value missing");
    char c = *js.p;
    if (c == '{' || c == '[')
        return readJsonContainer(js, depth, NULL);
    if (c == '"')
        return readJsonString(js, NULL);
    if (c == '-' || isDigit(c))
        return readJsonNumber(js);
    if (c == 't')
        return readJsonWord(js, "true");
    if (c == 'f')
        return readJsonWord(js, "false");
    if (c == 'n')
        return readJsonWord(js, "null");
    return jsonFail(js, "malformed JSON: unexpected character");
}

} // namespace

int readJsonCidrLine(const char *p, const char *end, std::string *cidr, int *hasCidr,
                     const char **why) {
    JsonScan js = {p, end, ""};
    CidrMember member = {cidr, 0};
    *hasCidr = 0;
    if (!readJsonContainer(js, 0, &member)) {
        *why = js.why;
        return 0;
    }
    skipJsonSpace(js);
    if (js.p != js.end) {
        *why = "text after the JSON object";
        return 0;
    }
    *hasCidr = member.found;
    return 1;
}
