// Tests: answers the page's own yes/no dialog and gives back its question.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { expect } from "vitest";

export async function answerConfirm(button: string): Promise<string> {
  const dialog = await screen.findByRole("alertdialog");
  const question = dialog.querySelector("p")?.textContent ?? "";
  fireEvent.click(within(dialog).getByRole("button", { name: button }));
  await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  return question;
}

export function confirmShown(): boolean {
  return screen.queryByRole("alertdialog") !== null;
}
