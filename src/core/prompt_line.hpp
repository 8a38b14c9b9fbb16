// The line of a prompt that waits for a person's answer, kept free of other
// output: the process's own lines that are written while the prompt is open
// go through console_write (or a LineWriter, whose thread writes through
// write_beside_prompt), which takes the question off its line (or ends the
// line, when the prompt is not on a terminal) before the text and, on a
// terminal, asks the question again below it, with the line that says what
// it decides.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velk::core {

// Writes `text` to `stream` and flushes it, never onto the line of an open
// prompt (see above). Callable from any thread. A stream without a
// descriptor (a LineWriter's) is written as it is: its writer keeps its
// lines off the prompt's line when it writes them out.
void console_write(std::FILE* stream, std::string_view text);

// One ::write of `text` on `fd`, never onto the line of an open prompt that
// shows where `fd` does: the question is taken off its line first and, when
// what was written ends a line, asked again below it. Returns what ::write
// returned.
ssize_t write_beside_prompt(int fd, std::string_view text);

// Ends the open prompt's line at once and shows its question no more (a
// Ctrl-C: the terminal has echoed "^C" after the question). Async-unsafe:
// call it from a thread, not a signal handler.
void cut_open_prompt();

// A prompt whose question stands on `fd` with the cursor after it. While it
// lives, console_write keeps other text off that line. One prompt is open at
// a time in the process; opening one while another lives replaces it.
class OpenPrompt {
 public:
  // Writes `text` (the prompt's lines, ending with its question and no line
  // feed) on `fd` in one piece, after what standard output has buffered
  // when `fd` is standard output. `again` is written when the question is
  // asked again below other lines: the line saying what it decides, then
  // the question.
  OpenPrompt(int fd, std::string_view text, std::string again);
  ~OpenPrompt();
  OpenPrompt(const OpenPrompt&) = delete;
  OpenPrompt& operator=(const OpenPrompt&) = delete;

  // Ends the question's line with a line feed unless it is already ended
  // (by other output, by a cut, or by the terminal's echo of the answer when
  // `echoed` is set). `answer`, when given, is written before the line feed:
  // an answer that came from a pipe or file shows beside its question.
  void end_line(std::string_view answer = {}, bool echoed = false);

  // True when the answer typed on `input` is echoed onto this prompt's
  // line by the terminal itself (a terminal with echo on, the same one).
  bool terminal_echoes(int input) const;

  // Ends the line as end_line() does and closes the prompt: later text is
  // written as it comes. The destructor closes a prompt still open.
  void close();

  // Whether a cut (Ctrl-C) ended the line.
  bool cut() const;

 private:
  int fd_;
};

}  // namespace velk::core
