import { math as dollarMath } from "micromark-extension-math";
import { markdownLineEnding } from "micromark-util-character";
import { codes } from "micromark-util-symbol";
import type { Code, Construct, Extension, State, Token, TokenizeContext, Effects } from "micromark-util-types";

/*
 * Math between `\(` and `\)` or `\[` and `\]`, the way models write it, read
 * into the same tokens as math between dollars, so that it becomes the same
 * inline math node (the node's source says which marks it had).
 *
 * It is read within a paragraph's text, where the dollar form's text math is
 * read, so a formula runs on over line endings but not past a blank line. A
 * backslash and an opening mark with no closing pair before the paragraph
 * ends is left to CommonMark: an escaped parenthesis or bracket. Within the
 * formula, a backslash escapes the character after it, so `\\)` does not
 * close it.
 */

const dollarText = (dollarMath().text as Record<number, Construct>)[codes.dollarSign]!;

const bracketMath: Construct = {
  name: "bracketMath",
  tokenize,
  // The dollar form's: padding spaces are trimmed and data merged alike.
  resolve: dollarText.resolve,
  // `\\(` is an escaped backslash and a parenthesis.
  previous: (code: Code) => code !== codes.backslash,
};

export const bracketMathExtension: Extension = { text: { [codes.backslash]: bracketMath } };

function tokenize(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  let closing: number;
  let mark: Token;

  const start: State = (code) => {
    effects.enter("mathText");
    effects.enter("mathTextSequence");
    effects.consume(code);
    return open;
  };

  const open: State = (code) => {
    if (code === codes.leftParenthesis) closing = codes.rightParenthesis;
    else if (code === codes.leftSquareBracket) closing = codes.rightSquareBracket;
    else return nok(code);
    effects.consume(code);
    effects.exit("mathTextSequence");
    return between;
  };

  const between: State = (code) => {
    if (code === codes.eof) return nok(code);
    if (code === codes.backslash) {
      mark = effects.enter("mathTextSequence");
      effects.consume(code);
      return afterBackslash;
    }
    if (code === codes.space) {
      effects.enter("space");
      effects.consume(code);
      effects.exit("space");
      return between;
    }
    if (markdownLineEnding(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return between;
    }
    effects.enter("mathTextData");
    return data(code);
  };

  const data: State = (code) => {
    if (code === codes.eof || code === codes.space || code === codes.backslash || markdownLineEnding(code)) {
      effects.exit("mathTextData");
      return between(code);
    }
    effects.consume(code);
    return data;
  };

  // After a backslash: the closing mark, or the formula's own text.
  const afterBackslash: State = (code) => {
    if (code === closing) {
      effects.consume(code);
      effects.exit("mathTextSequence");
      effects.exit("mathText");
      return ok;
    }
    mark.type = "mathTextData";
    if (code === codes.eof || code === codes.space || markdownLineEnding(code)) return data(code);
    // The escaped character is the formula's, whatever it is.
    effects.consume(code);
    return data;
  };

  return start;
}
