// The line of a prompt that waits for a person's answer, kept free of other
// output: the process's own lines that are written while the prompt is open
// go through console_write, which takes the question off its line (or ends
// the line, when the prompt is not on a terminal) before the text and, on a
// terminal, asks the question again below it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velk::core {

// Writes `text` to `stream` and flushes it, never onto the line of an open
// prompt (see above). Callable from any thread.
void console_write(std::FILE* stream, std::string_view text);

// Ends the open prompt's line at once and shows its question no more (a
// Ctrl-C: the terminal has echoed "^C" after the question). Async-unsafe:
// call it from a thread, not a signal handler.
void cut_open_prompt();

// A prompt whose question stands on `fd` with the cursor after it. While it
// lives, console_write keeps other text off that line. One prompt is open at
// a time in the process; opening one while another lives replaces it.
class OpenPrompt {
 public:
  // Writes `text` (the prompt's lines, ending with `question` and no line
  // feed) on `fd` in one piece, after what standard output has buffered
  // when `fd` is standard output.
  OpenPrompt(int fd, std::string_view text, std::string question);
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
