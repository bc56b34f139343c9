// Only the answer to a view's latest question is drawn. A view asks the program and draws what
// comes back; questions asked one after another (a folder opened, a row clicked, a mode switched,
// a list loaded again) are answered in any order, and an answer drawn after a newer question would
// show one thing's contents under another's name, and the next press would act on it.
//
//   const asked = latestQuestion();
//   const current = asked.ask();   // a new question; the ones before are stale from now on
//   const answer = await invoke(…);
//   if (!current()) return;        // a newer question was asked meanwhile: draw nothing
//
// since() asks nothing: it says whether no question was asked since, for work that is no question
// of the view's own but draws over what its latest answer drew. drop() makes every question asked
// so far stale, for a view that was closed or left.
export function latestQuestion() {
  let asked = 0;
  return {
    ask() {
      asked += 1;
      return this.since();
    },
    since() {
      const mine = asked;
      return () => mine === asked;
    },
    drop() {
      asked += 1;
    },
  };
}
