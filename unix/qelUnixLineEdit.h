/*
 * qelUnixLineEdit.h --
 *
 *	The line editor of the interactive loop (qelUnixLineEdit.cc): the
 *	loop opens one when standard input and output are terminals and reads
 *	its lines through it while standard input still reads the terminal.
 */

#ifndef QEL_UNIX_LINE_EDIT_H
#define QEL_UNIX_LINE_EDIT_H

#include <string>
#include <string_view>

#include "qelInt.h"

/* The code in which the terminal shows and sends Japanese text. */
enum class QelTerminalCode { Utf8, Euc, Sjis };

struct QelLineEditor;

/*
 * The terminal's code, from the locale environment (LC_ALL, LC_CTYPE,
 * LANG: the first one set), else from QEL_KANJICODE (SJIS or EUC), else
 * UTF-8.
 */
QEL_INTERNAL QelTerminalCode QelTerminalKanjiCode();

/*
 * A new editor, or null when there is no terminal, TERM is unset or "dumb",
 * or no editor can be set up.
 */
QEL_INTERNAL QelLineEditor *QelLineEditorOpen(Qel_Interp *interp);

/* Whether the editor (which may be null) still serves standard input. */
QEL_INTERNAL bool QelLineEditorActive(QelLineEditor *ed);

/*
 * Reads one line after showing the prompt (bytes as written to the
 * terminal) and appends it to line without its newline.  Answers the
 * number of bytes appended, or -1 at the end of the input.
 */
QEL_INTERNAL int QelLineEditorGets(QelLineEditor *ed, std::string_view prompt, Qel_Obj *line);

QEL_INTERNAL void QelLineEditorClose(QelLineEditor *ed);

/*
 * Runs write(data) with the standard output descriptor sent to memory,
 * and answers what was written there (through the standard output
 * channel or directly), so that a prompt can be handed to the editor.
 */
QEL_INTERNAL std::string QelCaptureStdout(void (*write)(void *), void *data);

#endif /* QEL_UNIX_LINE_EDIT_H */
