// The toast list, free of the DOM.
export interface Toast {
  id: number;
  text: string;
  error: boolean;
}

// A text already on screen is not stacked twice: the new toast replaces the shown one, so two
// failures alike (the setup page's pairing card, then the devices page's) show one error.
export function withToast(shown: Toast[], toast: Toast): Toast[] {
  return [...shown.filter((known) => known.text !== toast.text || known.error !== toast.error), toast];
}
