// What other features use of the message detail: the bounded character rules of the large text
// view, which the message body editor steps over and draws its text by.
export {
  characterMoveKeys,
  drawnParts,
  longClusters,
  nextCharacterBreak,
  previousCharacterBreak,
  wholeCharacterSelection,
} from './wholeCharacters';
