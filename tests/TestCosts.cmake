# Read by ctest after the discovered tests: the longest ones, with about the
# seconds each takes in the sanitizer build as its COST, so that a parallel
# run starts them first rather than last. A name no test carries any more is
# passed over.
set(zo_costs
  PixelFormats.EveryFormatOfEveryPictureIsLibpngsLayoutByEveryCall 38
  FaultsTest.EveryTruncationOfAPngFailsCleanly 33
  LayoutTest.UnpackingGivesTheSourceBytesBack 13
  Grey2fileTest.ReencodedPicturesComeBackByteForByte 10
  PipesTest.InputWithoutASizePacksLikeTheFileOfItsBytes 10
  ReaderRealWorld.EveryFileReadsAsLibpngReadsItOrFailsByTheRules 10
  PaletteFindOrAdd.HoldsMillionsOfDistinctColours 8
  DeflateEngine.WritesZlibsBytesForEveryShape 8
  DeflateEngineInTheWriter.WritesTheBytesOfZlibFedOneCallPerScanline 8
  PipesTest.InputBeyondTheLimitFailsWithoutOutput 6
  LayoutTest.UnpackingReadsIndicesKeptInThirtyTwoBits 6
  File2pngTest.PacksFilesThatLibpngDecodesBackToTheBytes 6
  DeflateEngine.GivingBackTheConsumedInputChangesNoByte 6
  ReaderEdges.LargeImageDataReadAsSmallOnes 5
  DeflateEngine.JoinsAgainAfterAStretchWhereParsesNeverMeet 5
  PipesTest.AnAncillaryChunkOfAnyLengthFromAPipeIsCheckedInBoundedMemory 4)
while(zo_costs)
  list(POP_FRONT zo_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
