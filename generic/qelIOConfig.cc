/*
 * qelIOConfig.cc --
 *
 *	Channel options: the generic ones every channel has (-blocking,
 *	-buffering, -buffersize, -eofchar, -inputCode, -outputCode,
 *	-translation), setting and reading them back, the message for an
 *	unknown option, and the buffer size.  Names the layer does not know
 *	go to the driver's own option procedures.
 */

#include "qelIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

/* An option name given as an abbreviation of at least min characters. */
bool OptionMatches(const char *name, size_t length, const char *full, size_t min) {
    // The comparison runs over the length of name, so "-bl" passes for "-blocking", while a name
    // longer than full fails on full's terminating null. The minimum of 8 used for the two buffer
    // options keeps "-bufferi" and "-buffers" apart: "-buffer" has seven characters, fits neither
    // and goes on to the driver.
    return length >= min && std::strncmp(name, full, length) == 0;
}

/* A value given as a prefix of a keyword, judged first by its first letter. */
bool ValueMatches(const char *value, const char *keyword) {
    size_t length = std::strlen(value);
    // An empty value starts with a null and is refused by the first-letter test; without it, a
    // zero-length strncmp would match whatever keyword was tried first.
    return value[0] == keyword[0] && std::strncmp(value, keyword, length) == 0;
}

// The words "binary" and "platform" are stored as EOL_LF, so both read back as "lf" through the
// default case.
const char *TranslationName(int mode) {
    switch (mode) {
    case EOL_AUTO: return "auto";
    case EOL_CR: return "cr";
    case EOL_CRLF: return "crlf";
    default: return "lf";
    }
}

// A c of 0 stands for no character and gives an empty string: an empty element in a list, nothing
// in a plain append.
void AppendEofChar(Qel_DString *ds, int c, bool asElement) {
    char text[2] = {static_cast<char>(c), '\0'};
    if (asElement) {
        Qel_DStringAppendElement(ds, text);
    } else {
        Qel_DStringAppend(ds, text, -1);
    }
}

// The element form separates and quotes the text for a list; the plain form is for a lone value
// that is the whole answer.
void AppendValue(Qel_DString *ds, const char *text, bool asElement) {
    if (asElement) {
        Qel_DStringAppendElement(ds, text);
    } else {
        Qel_DStringAppend(ds, text, -1);
    }
}

/* The output form of a translation value, or -1 when it is not one. */
int OutputTranslation(const ChannelDriver *type, const char *value) {
    if (std::strcmp(value, "auto") == 0) {
        // Output needs one definite line end, so "auto" is settled here: EOL_CRLF for a driver of
        // type "tcp", EOL_LF for others or when type is null. A channel set to "auto" therefore
        // reads back its output side as "crlf" or "lf".
        return (type != nullptr && std::strcmp(type->typeName, "tcp") == 0) ? EOL_CRLF : EOL_LF;
    }
    if (std::strcmp(value, "binary") == 0 || std::strcmp(value, "lf") == 0 ||
        std::strcmp(value, "platform") == 0) {
        return EOL_LF;
    }
    if (std::strcmp(value, "cr") == 0) {
        return EOL_CR;
    }
    if (std::strcmp(value, "crlf") == 0) {
        return EOL_CRLF;
    }
    return -1;
}

// Input keeps "auto" as a mode of its own, unlike output. Words must match in full here, with no
// abbreviations, and -1 marks an unknown word, so the EOL_ values must not be negative.
int InputTranslation(const char *value) {
    if (std::strcmp(value, "auto") == 0) {
        return EOL_AUTO;
    }
    if (std::strcmp(value, "binary") == 0 || std::strcmp(value, "lf") == 0 ||
        std::strcmp(value, "platform") == 0) {
        return EOL_LF;
    }
    if (std::strcmp(value, "cr") == 0) {
        return EOL_CR;
    }
    if (std::strcmp(value, "crlf") == 0) {
        return EOL_CRLF;
    }
    return -1;
}

int BadTranslation(Qel_Interp *interp) {
    if (interp != nullptr) {
        Qel_AppendResult(interp, "bad value for -translation: ",
                         "must be one of auto, binary, cr, lf, crlf,", " or platform", nullptr);
    }
    return QEL_ERROR;
}

// One element serves both directions; two are input, then output. A direction the channel is not
// open for keeps a null value, and its element is not even checked: "lf bogus" is accepted on a
// channel that is only readable.
int SetTranslation(Qel_Interp *interp, ChannelRecord *chan, const char *value) {
    int argc;
    char **argv;
    if (Qel_SplitList(interp, value, &argc, &argv) != QEL_OK) {
        return QEL_ERROR;
    }
    const char *inValue = nullptr;
    const char *outValue = nullptr;
    if (argc == 1) {
        inValue = (chan->flags & CHAN_READABLE) ? argv[0] : nullptr;
        outValue = (chan->flags & CHAN_WRITABLE) ? argv[0] : nullptr;
    } else if (argc == 2) {
        inValue = (chan->flags & CHAN_READABLE) ? argv[0] : nullptr;
        outValue = (chan->flags & CHAN_WRITABLE) ? argv[1] : nullptr;
    } else {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "bad value for -translation: must be a one or two",
                             " element list", nullptr);
        }
        Qel_Free(reinterpret_cast<char *>(argv));
        return QEL_ERROR;
    }
    int result = QEL_OK;
    // An empty element leaves its direction as it was, so the list {} crlf changes the output side
    // alone.
    if (inValue != nullptr && *inValue != '\0') {
        int mode = InputTranslation(inValue);
        if (mode < 0) {
            result = BadTranslation(interp);
        } else {
            if (std::strcmp(inValue, "binary") == 0) {
                // "binary" also drops the end-of-file character, since any byte may occur in
                // binary data. "lf" selects the same mode but keeps the character.
                chan->inEofChar = 0;
            }
            // A pending CR and a wait for a full line were judged by the old line-end rule, so a
            // real change of mode discards both. Interest is then worked out again, because
            // without CHAN_LINEWAIT input already buffered may be deliverable.
            if (mode != chan->inputTranslation) {
                chan->inputTranslation = mode;
                chan->flags &= ~(CHAN_PENDINGCR | CHAN_LINEWAIT);
                QelUpdateInterest(chan);
            }
        }
    }
    if (result == QEL_OK && outValue != nullptr && *outValue != '\0') {
        int mode = OutputTranslation(chan->type, outValue);
        if (mode < 0) {
            result = BadTranslation(interp);
        } else {
            if (std::strcmp(outValue, "binary") == 0) {
                chan->outEofChar = 0;
            }
            chan->outputTranslation = mode;
        }
    }
    // inValue and outValue point to strings obtained with argv, so it is released only after their
    // last use.
    Qel_Free(reinterpret_cast<char *>(argv));
    return result;
}

// An empty list clears the character of both directions, whatever the channel is open for. One
// element serves both directions and two are input, then output, each stored only where the
// channel is open that way.
int SetEofChar(Qel_Interp *interp, ChannelRecord *chan, const char *value) {
    int argc;
    char **argv;
    if (Qel_SplitList(interp, value, &argc, &argv) != QEL_OK) {
        return QEL_ERROR;
    }
    int result = QEL_OK;
    if (argc == 0) {
        chan->inEofChar = 0;
        chan->outEofChar = 0;
    } else if (argc == 1 || argc == 2) {
        // Only the first byte of an element counts, and an empty element gives 0, the same as
        // clearing. The cast keeps bytes above 127 from turning negative where char is signed.
        int in = static_cast<unsigned char>(argv[0][0]);
        // The last element is the only one in a list of one and the second in a list of two, so
        // both cases share this line.
        int out = static_cast<unsigned char>(argv[argc - 1][0]);
        if (chan->flags & CHAN_READABLE) {
            chan->inEofChar = in;
        }
        if (chan->flags & CHAN_WRITABLE) {
            chan->outEofChar = out;
        }
    } else {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "bad value for -eofchar: should be a list of one or",
                             " two elements", nullptr);
        }
        result = QEL_ERROR;
    }
    Qel_Free(reinterpret_cast<char *>(argv));
    return result;
}

// Shared by setting and reading options. The error number is set even when there is no interpreter
// to take the message.
int DefunctError(Qel_Interp *interp) {
    if (interp != nullptr) {
        Qel_AppendResult(interp, "unable to access channel: invalid channel", nullptr);
    }
    Qel_SetErrno(EINVAL);
    return QEL_ERROR;
}

}  // namespace

int Qel_SetChannelOption(Qel_Interp *interp, Qel_Channel chan, const char *name, const char *value) {
    // A running copy has changed the blocking and buffering flags of its channels, and QelStopCopy
    // puts the saved ones back. A setting made in between would be overwritten, so it is refused.
    if (chan->copy != nullptr) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "unable to set channel options: background copy in progress",
                             nullptr);
        }
        return QEL_ERROR;
    }
    if (chan->flags & CHAN_DEFUNCT) {
        return DefunctError(interp);
    }
    size_t len = std::strlen(name);
    if (OptionMatches(name, len, "-blocking", 3)) {
        int flag;
        if (Qel_GetBoolean(interp, value, &flag) != QEL_OK) {
            return QEL_ERROR;
        }
        return QelSetBlockMode(interp, chan, flag ? QEL_MODE_BLOCKING : QEL_MODE_NONBLOCKING);
    }
    if (OptionMatches(name, len, "-buffering", 8)) {
        if (ValueMatches(value, "full")) {
            // Buffering is held in two flags: neither means full. The other two branches clear the
            // opposite flag while setting their own, so this option does not leave both set.
            chan->flags &= ~(CHAN_LINEBUF | CHAN_NOBUF);
        } else if (ValueMatches(value, "line")) {
            chan->flags = (chan->flags & ~CHAN_NOBUF) | CHAN_LINEBUF;
        } else if (ValueMatches(value, "none")) {
            chan->flags = (chan->flags & ~CHAN_LINEBUF) | CHAN_NOBUF;
        } else if (interp != nullptr) {
            Qel_AppendResult(interp, "bad value for -buffering: ",
                             "must be one of full, line, or none", nullptr);
            return QEL_ERROR;
        }
        return QEL_OK;
    }
    if (OptionMatches(name, len, "-buffersize", 8)) {
        /* Leading digits only: a size that is junk or out of range means the default. */
        long size = std::strtol(value, nullptr, 10);
        // The range is tested while size is still a long; narrowing to int first could wrap a huge
        // number into the valid range.
        if (size < CHAN_MIN_BUFSIZE || size > CHAN_MAX_BUFSIZE) {
            size = CHAN_DEFAULT_BUFSIZE;
        }
        chan->bufSize = static_cast<int>(size);
        return QEL_OK;
    }
    if (OptionMatches(name, len, "-eofchar", 2)) {
        return SetEofChar(interp, chan, value);
    }
    if (OptionMatches(name, len, "-inputCode", 2)) {
        // The code goes to a local first, so a name that is refused leaves the channel's present
        // code untouched.
        int code;
        if (Qel_GetKanjiCode(interp, value, &code) != QEL_OK) {
            return QEL_ERROR;
        }
        chan->inputCode = code;
        return QEL_OK;
    }
    if (OptionMatches(name, len, "-outputCode", 2)) {
        int code;
        if (Qel_GetKanjiCode(interp, value, &code) != QEL_OK) {
            return QEL_ERROR;
        }
        chan->outputCode = code;
        return QEL_OK;
    }
    if (OptionMatches(name, len, "-translation", 2)) {
        return SetTranslation(interp, chan, value);
    }
    // The driver is asked last, so it cannot take over a generic name or an accepted abbreviation
    // of one. It gets the name just as the caller wrote it.
    if (chan->type->setOptionProc != nullptr) {
        return chan->type->setOptionProc(chan->instanceData, interp, name, value);
    }
    return Qel_BadChannelOption(interp, name, nullptr);
}

int Qel_GetChannelOption(Qel_Interp *interp, Qel_Channel chan, const char *name, Qel_DString *ds) {
    if (chan->flags & CHAN_DEFUNCT) {
        return DefunctError(interp);
    }
    /* During a copy the flags are those the channel had when the copy began. */
    int flags = chan->flags;
    if (chan->copy != nullptr) {
        // When one channel is both ends of the copy, either set will do, as both were taken before
        // the copy changed anything.
        flags = chan == chan->copy->inChan ? chan->copy->readFlags : chan->copy->writeFlags;
    }
    bool all = name == nullptr;
    size_t len = all ? 0 : std::strlen(name);
    bool both = (flags & (CHAN_READABLE | CHAN_WRITABLE)) == (CHAN_READABLE | CHAN_WRITABLE);
    bool neither = (flags & (CHAN_READABLE | CHAN_WRITABLE)) == 0;

    /* An option of one value: listed with its name when all are asked
     * for; true when it was the one option asked for. */
    auto single = [&](const char *option, size_t minLength, const char *value) {
        // With all set the name test is skipped, which matters because name is then null and len
        // is 0.
        if (!all && !OptionMatches(name, len, option, minLength)) {
            return false;
        }
        if (all) {
            Qel_DStringAppendElement(ds, option);
        }
        AppendValue(ds, value, all);
        return !all;
    };
    char bufSize[24];
    std::snprintf(bufSize, sizeof bufSize, "%d", chan->bufSize);
    // The chain stops at the option that was asked for. When all are wanted, single returns false
    // each time, so the chain runs through and lists each option in turn.
    if (single("-blocking", 3, (flags & CHAN_NOBLOCK) ? "0" : "1") ||
        single("-buffering", 8,
               (flags & CHAN_LINEBUF) ? "line" : (flags & CHAN_NOBUF) ? "none" : "full") ||
        single("-buffersize", 8, bufSize)) {
        return QEL_OK;
    }
    if (all || OptionMatches(name, len, "-eofchar", 2)) {
        if (all) {
            Qel_DStringAppendElement(ds, "-eofchar");
            if (both) {
                Qel_DStringStartSublist(ds);
            } else if (neither) {
                Qel_DStringAppendElement(ds, ""); /* keeps the listing in pairs */
            }
        }
        // Asked for alone on a channel open both ways, the answer is itself a list of two
        // elements, so each must be quoted as one. With a single direction the bare character is
        // the answer.
        bool elements = all || both;
        if (flags & CHAN_READABLE) {
            AppendEofChar(ds, chan->inEofChar, elements);
        }
        if (flags & CHAN_WRITABLE) {
            AppendEofChar(ds, chan->outEofChar, elements);
        }
        if (all && both) {
            Qel_DStringEndSublist(ds);
        }
        if (!all) {
            return QEL_OK;
        }
    }
    if (single("-inputCode", 2, Qel_KanjiCodeStr[chan->inputCode]) ||
        single("-outputCode", 2, Qel_KanjiCodeStr[chan->outputCode])) {
        return QEL_OK;
    }
    if (all || OptionMatches(name, len, "-translation", 2)) {
        if (all) {
            Qel_DStringAppendElement(ds, "-translation");
            if (both) {
                Qel_DStringStartSublist(ds);
            } else if (neither) {
                Qel_DStringAppendElement(ds, "");
            }
        }
        // With auto input and crlf output, asking for this option gives "auto crlf", while the
        // full listing gives "-translation {auto crlf}". The sublist keeps the listing in name and
        // value pairs.
        bool elements = all || both;
        if (flags & CHAN_READABLE) {
            AppendValue(ds, TranslationName(chan->inputTranslation), elements);
        }
        if (flags & CHAN_WRITABLE) {
            AppendValue(ds, TranslationName(chan->outputTranslation), elements);
        }
        if (all && both) {
            Qel_DStringEndSublist(ds);
        }
        if (!all) {
            return QEL_OK;
        }
    }
    // When all options are wanted, name is null here and ds already holds the generic ones, so the
    // driver must append to ds and not restart it.
    if (chan->type->getOptionProc != nullptr) {
        return chan->type->getOptionProc(chan->instanceData, interp, name, ds);
    }
    if (all) {
        return QEL_OK;
    }
    return Qel_BadChannelOption(interp, name, nullptr);
}

// extraNames holds a driver's own option names as a list without dashes. With "baud" the message
// ends in "-translation, or -baud"; with null or an empty string it ends in "or -translation".
int Qel_BadChannelOption(Qel_Interp *interp, const char *name, const char *extraNames) {
    if (interp != nullptr) {
        Qel_DString names;
        Qel_DStringInit(&names);
        Qel_DStringAppend(&names, "blocking buffering buffersize eofchar inputCode outputCode translation", -1);
        if (extraNames != nullptr && *extraNames != '\0') {
            Qel_DStringAppend(&names, " ", 1);
            Qel_DStringAppend(&names, extraNames, -1);
        }
        int argc;
        char **argv;
        // The list comes from the program and not from a user, so one that cannot be split is a
        // programming error and ends in panic.
        if (Qel_SplitList(nullptr, Qel_DStringValue(&names), &argc, &argv) != QEL_OK) {
            panic("malformed option list in channel driver");
        }
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "bad option \"", name, "\": should be one of ", nullptr);
        // The last name is left for the "or" below. The generic names are always in the list, so
        // argc - 1 is a valid index there.
        for (int i = 0; i < argc - 1; ++i) {
            Qel_AppendResult(interp, "-", argv[i], ", ", nullptr);
        }
        Qel_AppendResult(interp, "or -", argv[argc - 1], nullptr);
        Qel_Free(reinterpret_cast<char *>(argv));
        Qel_DStringFree(&names);
    }
    Qel_SetErrno(EINVAL);
    return QEL_ERROR;
}

void Qel_SetChannelBufferSize(Qel_Channel chan, int size) {
    // A size out of range leaves the present one in place, whereas the -buffersize option falls
    // back to the default.
    if (size < CHAN_MIN_BUFSIZE || size > CHAN_MAX_BUFSIZE) {
        return;
    }
    chan->bufSize = size;
}

int Qel_GetChannelBufferSize(Qel_Channel chan) { return chan->bufSize; }
