// What other features use of the message detail: the bounded character rules of the large text
// view, which the message body editor steps over and draws its text by.
export {
  characterMoveKeys,
  ClusterPieces,
  drawnClusterWindows,
  drawnCharacters,
  drawnParts,
  groupAround,
  groupsOnDoubleClick,
  longClusters,
  nextCharacterBreak,
  previousCharacterBreak,
  stepOver,
  wholeCharacterSelection,
} from './wholeCharacters';
